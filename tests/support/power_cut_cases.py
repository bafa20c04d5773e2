"""The power-cut tests' cases, and how they judge what a cut left.

tests/powercut/powercut.py cuts the power under the built program on this
machine's kernel, tests/vm/power_cuts.py on a Debian kernel's own drivers
in qemu. Both convert the same cases, each in a directory of its own, and
judge each state of the disk they rebuild by one rule:

  old          the output is the old one (none, for a new output)
  new          the output is exactly the new image (assembled from slices
               of the source)
  old aside    only where the program's rename over the output is
               refused: the name is empty and
               <name>.Velmorix-old-<tag of the new image> holds the old
               output (which the next run placing that image puts back)
  lost         anything else: the source changed, the output missing or
               neither old nor new, a stranger file, a file system that
               cannot be mounted
  not durable  the old output, or one still aside, in a state that holds
               everything the device had been asked to flush before the
               program exited with status 0

A left-over temporary is allowed and counted, and so is the old output
aside beside the new image.

Import it with tests/support on sys.path.
"""

from velmorix_images import (
    digest, expected_target, is_temporary_leaf_name, moved_aside_name,
    source_image)

OUTCOMES = ("old", "new", "old aside", "lost", "not durable")


class Case:
    def __init__(self, key, title, seed, output_exists, in_place,
                 refuse_rename=False):
        self.key = key
        self.title = title
        # The program's first rename is refused with EEXIST, as a file
        # system that cannot rename a file over another refuses it.
        self.refuse_rename = refuse_rename
        self.source = source_image(seed)
        self.new = expected_target(self.source)
        self.in_place = in_place
        if in_place:
            self.source_name = self.output_name = "img.bin"
            self.old = self.source
        else:
            self.source_name, self.output_name = "in.bin", "out.bin"
            # An earlier conversion of another image.
            self.old = (expected_target(source_image(seed + 1000))
                        if output_exists else None)
        self.arguments = [self.source_name, self.output_name]
        # Only where its rename over the output is refused does the program
        # move the old output aside; anywhere else such a file is a stranger.
        self.aside_name = (moved_aside_name(self.output_name, self.new)
                           if refuse_rename else None)

    def files(self):
        """What the case's directory holds before the run."""
        files = {self.source_name: self.source}
        if self.old is not None:
            files[self.output_name] = self.old
        return files


CASES = [
    Case("new", "new output", 1, output_exists=False, in_place=False),
    Case("existing", "existing output", 2, output_exists=True,
         in_place=False),
    Case("same", "inFile = outFile", 3, output_exists=False, in_place=True),
    Case("existing-aside", "existing, moved aside", 4, output_exists=True,
         in_place=False, refuse_rename=True),
    Case("same-aside", "in place, moved aside", 5, output_exists=False,
         in_place=True, refuse_rename=True),
]


def judge(case, held, durable):
    """One of OUTCOMES, the reason, and whether a temporary (or the old
    output aside beside the new one) was left.

    HELD is what the case's directory holds, name -> (digest, size), the
    digest None (or the kind) for anything but a regular file; or a text
    that says why there is nothing to look at (a file system that cannot
    be mounted, a directory that is gone). DURABLE: the state holds
    everything the device had been asked to flush before the program
    exited with status 0, so the new image must be in place."""
    if isinstance(held, str):
        return "lost", held, False
    temporaries = [name for name in held if is_temporary_leaf_name(name)]
    strangers = set(held) - set(temporaries) - {
        case.source_name, case.output_name, case.aside_name}
    left = bool(temporaries)
    if strangers:
        return "lost", f"unexpected files {sorted(strangers)}", left
    if not case.in_place and held.get(case.source_name) != (
            digest(case.source), len(case.source)):
        return "lost", f"source {case.source_name} changed or missing", left
    output = held.get(case.output_name)
    old = None if case.old is None else (digest(case.old), len(case.old))
    new = (digest(case.new), len(case.new))
    aside = held.get(case.aside_name)
    if aside is not None:
        if aside != old:
            return "lost", f"{case.aside_name} is not the old output", left
        if durable:
            return "not durable", f"{case.aside_name} is left", left
        if output is None:
            return "old aside", "", left
        if output != new:
            return "lost", (f"{case.output_name} beside {case.aside_name} "
                            "is not the new image"), left
        return "new", "", True
    if output == old:
        if durable:
            return "not durable", f"{case.output_name} is the old one", left
        return "old", "", left
    if output == new:
        return "new", "", left
    if output is None:
        return "lost", f"{case.output_name} is missing", left
    return "lost", (f"{case.output_name} holds {output[1]} bytes, neither "
                    "old nor new"), left
