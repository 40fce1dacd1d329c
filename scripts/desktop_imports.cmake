# Writes the linker options that make the host executable serve its modules: every name of ours (a
# function or a variable of the static libraries) that a module uses is exported by the executable
# (a dynamic list) and required of its link, so that a missing one fails the build instead of the
# module's load.
# Usage: cmake -DMODULES=<a|b|...> -DARCHIVES=<a|b|...> -DOUTPUT=<options file> -DNM=<nm> -P desktop_imports.cmake
function(names_of out)
  execute_process(COMMAND ${NM} --format=posix ${ARGN} OUTPUT_VARIABLE listing RESULT_VARIABLE failed
    ERROR_QUIET)
  if(failed)
    message(FATAL_ERROR "${NM} could not read ${ARGN}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(names "")
  foreach(line ${lines})
    if(line MATCHES "^([^ ]+) ([A-Za-z]) ")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

string(REPLACE "|" ";" modules "${MODULES}")
names_of(wanted -D --undefined-only ${modules})
string(REPLACE "|" ";" archives "${ARCHIVES}")
names_of(ours -g --defined-only ${archives})
list(REMOVE_DUPLICATES wanted)
list(REMOVE_DUPLICATES ours)
list(FILTER wanted EXCLUDE REGEX "@")
set(list_text "{\n")
set(options "")
foreach(name ${wanted})
  list(FIND ours "${name}" at)
  if(NOT at EQUAL -1)
    string(APPEND list_text "  ${name};\n")
    string(APPEND options "-Wl,--require-defined=${name}\n")
  endif()
endforeach()
string(APPEND list_text "};\n")
file(WRITE ${OUTPUT}.list "${list_text}")
file(WRITE ${OUTPUT}.tmp "-Wl,--dynamic-list=${OUTPUT}.list\n${options}")
# Unchanged options leave the executable's link alone.
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
