# Makes the man page of flashup from its own --help and --version (help2man), with every subcommand's --help
# as a section of its own. Inputs: FLASHUP (the program), HELP2MAN, OUTPUT.
set(include_file ${OUTPUT}.include)
string(CONCAT text "[DESCRIPTION]\nflashup builds, inspects and dry-runs update images of the board's flash-update "
  "program on a simulated board. Each subcommand below has its own --help.\n")
foreach(sub "image build" "image list" "run" "flash show" "flash diff" "power-cut")
  separate_arguments(words UNIX_COMMAND "${sub}")
  execute_process(COMMAND ${FLASHUP} ${words} --help OUTPUT_VARIABLE help RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "flashup ${sub} --help failed")
  endif()
  string(TOUPPER "${sub}" title)
  # A line that begins with a dot or a quote would be read as a request by the formatter.
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND text "\n[${title}]\n.nf\n${help}.fi\n")
endforeach()
file(WRITE ${include_file} "${text}")
execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr
    --name "build, inspect and dry-run update images for the board's flash-update program"
    --include ${include_file} --output ${OUTPUT} ${FLASHUP}
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "help2man failed on ${FLASHUP}")
endif()
