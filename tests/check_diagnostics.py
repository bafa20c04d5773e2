#!/usr/bin/env python3
"""Every failure line the program can print is in the manual's DIAGNOSTICS.

  check_diagnostics.py [SOURCE_DIR]   (the repository; by default this
                                       file's own)

The lines are read from the sources as they spell them, in the few forms
the program builds them with:

  Exception("ERROR: ...")       a line of its own, printed as
                                "Exception: ERROR: ..."; parts joined in
                                with + are holes, filled at run time
  systemFailure("What", error)  "Exception: ERROR: What (<reason>)."
  Error("reason")               a reason a platform layer gives, which
                                a line's parentheses may hold
  leftBeside(..., "reason")     the reason of an old output left aside

Each line must match a heading of DIAGNOSTICS (a .TP paragraph's first
line), where the manual's "..." and italic words (outFile, TAG) stand for
what the program fills in; where a heading's "..." covers fixed text of
the line (a fixed reason in parentheses), that text must be in the
section too, as must every fixed part of a reason. A line or reason
changed or added in src/ without the manual fails here, naming it and
where it is spelt.
"""

import os
import re
import sys

HERE = os.path.dirname(os.path.realpath(__file__))

# Reasons spelt in the sources that no run prints, each with why; a text
# that is printed after all belongs in the manual instead.
NOT_PRINTED = {
    "the source was replaced while it was opened":
        "a source that cannot be opened is reported as "
        "\"Bad source file size\", without its reason",
    # The name's lock only: a run that cannot have it goes on without it.
    "the name's lock is not one of the caller's runs":
        "the name's lock only: a run goes on without it",
    "the name's lock does not answer":
        "the name's lock only: a run goes on without it",
    "the caller or the directory cannot tell who it is":
        "the name's lock only: a run goes on without it",
}

HOLE = None  # a part filled in at run time

CALL = re.compile(r"\b(Exception|systemFailure|Error|leftBeside)\s*\(")
# A C++ token: a string literal, a name (with :: . ->), or one character.
TOKEN = re.compile(r'"(?:[^"\\\n]|\\.)*"|[A-Za-z_][\w]*(?:(?:::|\.|->)[A-Za-z_]\w*)*|\S')
GLUE_NAMES = {"std::string", "std::string_view"}


def without_comments(text):
    """TEXT with its // and /* */ comments blanked, string literals kept
    (line numbers stay)."""
    out = []
    i = 0
    pattern = re.compile(r'"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'|//[^\n]*|/\*.*?\*/', re.S)
    for match in pattern.finditer(text):
        out.append(text[i:match.start()])
        piece = match.group(0)
        if piece.startswith("/"):
            piece = re.sub(r"[^\n]", " ", piece)
        out.append(piece)
        i = match.end()
    out.append(text[i:])
    return "".join(out)


def literal(token):
    """The text of a C++ string literal token."""
    body = token[1:-1]
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), body)


def arguments(text, start):
    """The tokens of the parenthesised arguments opening at TEXT[start]
    (just after the "("): a list of argument token lists."""
    depth = 1
    result = [[]]
    for match in TOKEN.finditer(text, start):
        token = match.group(0)
        if token in "([{":
            depth += 1
        elif token in ")]}":
            depth -= 1
            if depth == 0:
                return result
        elif token == "," and depth == 1:
            result.append([])
            continue
        result[-1].append(token)
    return result


def template(tokens):
    """The text an expression of TOKENS builds: its literals, adjacent ones
    joined, and HOLE for every other part (a name, a call, a choice)."""
    parts = []
    for token in tokens:
        if token.startswith('"'):
            if parts and parts[-1] is not HOLE:
                parts[-1] += literal(token)
            else:
                parts.append(literal(token))
        elif token in GLUE_NAMES or token in "+()":
            continue
        elif parts[-1:] != [HOLE]:
            parts.append(HOLE)
    return parts


def branches(tokens):
    """The expressions an argument of TOKENS may be: each branch of a
    choice (cond ? a : b) at its top, or the whole."""
    depth = 0
    asked = None
    for index, token in enumerate(tokens):
        if token in "([{":
            depth += 1
        elif token in ")]}":
            depth -= 1
        elif depth == 0 and token == "?" and asked is None:
            asked = index
        elif depth == 0 and token == ":" and asked is not None:
            return (branches(tokens[asked + 1:index])
                    + branches(tokens[index + 1:]))
    return [tokens]


def texts_in(path):
    """(kind, parts, line) of every failure line ("line") and reason
    ("reason") spelt in the source file PATH."""
    with open(path, encoding="utf-8") as source:
        text = without_comments(source.read())
    found = []

    def line_of(offset):
        return text.count("\n", 0, offset) + 1

    for match in CALL.finditer(text):
        name = match.group(1)
        args = arguments(text, match.end())
        where = line_of(match.start())
        if name == "Exception":
            for branch in branches(args[0]):
                parts = template(branch)
                if parts and parts[0] is not HOLE and parts[0].startswith("ERROR: "):
                    found.append(("line", ["Exception: " + parts[0]] + parts[1:], where))
                elif any(p is not HOLE and "ERROR" in p for p in parts):
                    found.append(("unread", parts, where))
        elif name == "systemFailure":
            for branch in branches(args[0]):
                what = template(branch)
                if len(what) == 1 and what[0] is not HOLE:
                    found.append(("line", ["Exception: ERROR: " + what[0] + " (", HOLE, ")."], where))
                elif any(p is not HOLE for p in what):
                    found.append(("unread", what, where))
        else:  # Error, leftBeside: the reason is among the arguments
            for arg in args:
                parts = template(arg)
                if any(p is not HOLE for p in parts):
                    found.append(("reason", parts, where))
    return found


def groff_text(line):
    """The words a line of the manual shows, without its markup."""
    line = line.replace("\\e", "\\\\").replace("\\-", "-").replace("\\(em", "-")
    line = re.sub(r"\\f[BIRP]|\\&|\\c", "", line)
    line = line.replace("\\\\", "\\")
    match = re.match(r"\.(B|I|BI|IB|RI|IR|BR|RB)\s+(.*)", line)
    if match:
        words = re.findall(r'"((?:[^"]|"")*)"|(\S+)', match.group(2))
        words = [quoted if quoted or not bare else bare for quoted, bare in words]
        joiner = " " if match.group(1) in ("B", "I") else ""
        return joiner.join(words)
    if line.startswith("."):
        return None  # a request without text
    return line


def diagnostics(manual):
    """The manual's DIAGNOSTICS section: its headings and its whole text,
    each as one line with single spaces."""
    with open(manual, encoding="utf-8") as page:
        lines = page.read().split("\n")
    if ".SH DIAGNOSTICS" not in lines:
        sys.exit(f"{manual} has no DIAGNOSTICS section (.SH DIAGNOSTICS): "
                 "every failure line the program prints is listed there")
    start = lines.index(".SH DIAGNOSTICS") + 1
    end = next((i for i in range(start, len(lines))
                if lines[i].startswith(".SH ")), len(lines))
    headings = []
    words = []
    after_tp = False
    for line in lines[start:end]:
        shown = groff_text(line)
        if after_tp and shown is not None:
            headings.append(" ".join(shown.split()))
        after_tp = line.startswith(".TP")
        if shown is not None:
            words.append(shown)
    return headings, " ".join(" ".join(words).split())


def heading_pattern(heading):
    """A regular expression matching the lines HEADING stands for: its
    "..." and its placeholders (outFile, TAG) match any text."""
    pattern = re.escape(heading)
    pattern = pattern.replace(re.escape("..."), "(.+)")
    return re.compile(re.sub(r"\b(outFile|TAG|step|message)\b", "(.+)",
                             pattern))


def shown(parts):
    return "".join("…" if p is HOLE else p for p in parts)


def documented_line(parts, headings, text):
    """Why the line PARTS is not documented, or None where it is."""
    as_text = "".join("\0" if p is HOLE else p for p in parts)
    filled = re.compile("".join(".*?" if p is HOLE else re.escape(p) for p in parts))
    # The heading spells the line, the program's holes standing for the
    # manual's words; a line that is all hole ("ERROR: <what the runtime
    # says>.") needs a heading of its own, not just any.
    fixed = "".join(p for p in parts if p is not HOLE)
    if fixed not in ("Exception: ERROR: .", "Exception: ERROR: ") and any(
            filled.fullmatch(h) for h in headings):
        return None
    # The heading's "..." or placeholder stands for part of the line: that
    # part's fixed texts are in the section.
    # The manual's heading for a line that is all hole stands for no other.
    all_hole = re.compile(r"Exception: ERROR: (\.\.\.|outFile|TAG|step|message)\.")
    for heading in headings:
        if all_hole.fullmatch(heading) and fixed not in (
                "Exception: ERROR: .", "Exception: ERROR: "):
            continue
        match = heading_pattern(heading).fullmatch(as_text)
        if match:
            missing = [piece.strip(" ;:")
                       for group in match.groups()
                       for piece in group.split("\0")
                       if piece.strip(" ;:") and piece.strip(" ;:") not in text]
            if not missing:
                return None
            return ("its heading \"%s\" is there, but not the words \"%s\""
                    % (heading, "\", \"".join(missing)))
    return "no heading of DIAGNOSTICS matches it"


def documented_reason(parts, text):
    missing = [p.strip(" ;:") for p in parts
               if p is not HOLE and p.strip(" ;:") and p.strip(" ;:") not in text]
    if not missing:
        return None
    return "the words \"%s\" are not in DIAGNOSTICS" % "\", \"".join(missing)


def main(arguments):
    root = os.path.realpath(arguments[0] if arguments else os.path.join(HERE, ".."))
    manual = os.path.join(root, "docs", "Velmorix.1.in")
    headings, text = diagnostics(manual)
    sources = []
    src = os.path.join(root, "src")
    for folder, _, names in os.walk(src):
        sources += [os.path.join(folder, n) for n in sorted(names)
                    if n.endswith((".cpp", ".h"))]
    problems = []
    lines = reasons = 0
    spelt = set()
    for path in sorted(sources):
        shown_path = os.path.relpath(path, root)
        for kind, parts, where in texts_in(path):
            place = "%s:%d" % (shown_path, where)
            if kind == "unread":
                problems.append("%s: a failure text in a form this check cannot "
                                "read: %s" % (place, shown(parts)))
                continue
            fixed = [p for p in parts if p is not HOLE]
            spelt.update(fixed)
            if kind == "line":
                lines += 1
                why = documented_line(parts, headings, text)
            else:
                if any(p in NOT_PRINTED for p in fixed):
                    continue
                reasons += 1
                why = documented_reason(parts, text)
            if why:
                problems.append("%s: the %s\n    %s\n  is not in the manual "
                                "(docs/Velmorix.1.in, DIAGNOSTICS): %s"
                                % (place, "failure line" if kind == "line"
                                   else "reason", shown(parts), why))
    for reason in NOT_PRINTED:
        if reason not in spelt:
            problems.append("tests/check_diagnostics.py: NOT_PRINTED names \"%s\", "
                            "which no source spells any more: remove it" % reason)
    if lines == 0:
        problems.append("no failure line found in %s: the check reads nothing" % src)
    if problems:
        for problem in problems:
            print(problem, file=sys.stderr)
        print("\n%d failure text(s) not in the manual: describe each in "
              "DIAGNOSTICS (a heading for a line, its words for a reason)"
              % len(problems), file=sys.stderr)
        return 1
    print("%d failure lines and %d reasons spelt in src/, each in the "
          "manual's DIAGNOSTICS" % (lines, reasons))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
