# Checks that a snippet of the README is the example file it names: the first
# ```cpp block after the README names `<NAME>` (the file's path from the
# repository root, in backquotes) must be the file, line for line, after the
# file's opening comment. On a difference it names the first line that
# differs.
# Usage: cmake -DREADME=<README.md> -DNAME=examples/usage.cpp -DFILE=<path of the file>
#              -P check-readme-snippet.cmake
cmake_policy(VERSION 3.16)

file(READ "${README}" readme)
file(READ "${FILE}" usage)

string(FIND "${readme}" "`${NAME}`" named)
if(named EQUAL -1)
  message(FATAL_ERROR "${README} does not name `${NAME}`")
endif()
string(SUBSTRING "${readme}" ${named} -1 readme)
set(fence "\n```cpp\n")
string(FIND "${readme}" "${fence}" opening)
if(opening EQUAL -1)
  message(FATAL_ERROR "${README} has no ```cpp block after it names `${NAME}`")
endif()
string(LENGTH "${fence}" fence_length)
math(EXPR start "${opening} + ${fence_length}")
string(SUBSTRING "${readme}" ${start} -1 readme)
string(FIND "${readme}" "```" closing)
if(closing EQUAL -1)
  message(FATAL_ERROR "${README}: the block of ${NAME} is not closed")
endif()
string(SUBSTRING "${readme}" 0 ${closing} snippet)

# The file opens with a comment of its own, and a blank line, that the README
# leaves out.
while(usage MATCHES "^//[^\n]*\n")
  string(REGEX REPLACE "^//[^\n]*\n" "" usage "${usage}")
endwhile()
string(REGEX REPLACE "^\n" "" usage "${usage}")

if(snippet STREQUAL usage)
  return()
endif()

# The first line that differs, for the message.
set(line 1)
while(TRUE)
  string(FIND "${snippet}" "\n" snippet_end)
  string(FIND "${usage}" "\n" usage_end)
  if(snippet_end EQUAL -1 OR usage_end EQUAL -1)
    set(snippet_line "${snippet}")
    set(usage_line "${usage}")
    break()
  endif()
  string(SUBSTRING "${snippet}" 0 ${snippet_end} snippet_line)
  string(SUBSTRING "${usage}" 0 ${usage_end} usage_line)
  if(NOT snippet_line STREQUAL usage_line)
    break()
  endif()
  math(EXPR snippet_end "${snippet_end} + 1")
  math(EXPR usage_end "${usage_end} + 1")
  string(SUBSTRING "${snippet}" ${snippet_end} -1 snippet)
  string(SUBSTRING "${usage}" ${usage_end} -1 usage)
  math(EXPR line "${line} + 1")
endwhile()
message(FATAL_ERROR "The README's snippet of ${NAME} and the file differ at line ${line} of the snippet:\n"
                    "  README: ${snippet_line}\n  file:   ${usage_line}\n"
                    "Copy ${NAME} (after its opening comment) into the README's block.")
