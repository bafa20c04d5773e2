# Renders the manual page as plain ASCII text with CR LF line ends.
#   cmake -DINPUT=page.1 -DOUTPUT=page.txt -P render-manual.cmake
find_program(GROFF groff)
if(NOT GROFF)
  message(FATAL_ERROR "groff was not found, so the manual cannot be "
                      "rendered as text for the zip: install groff-base")
endif()
execute_process(
  COMMAND "${GROFF}" -t -man -Tascii -P-c -P-b -P-u -P-o -rLL=78n "${INPUT}"
  OUTPUT_VARIABLE text COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
