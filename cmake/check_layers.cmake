# The layering check: every #include of a project file must name a file of the including file's own layer or
# of a layer below it. Run as `cmake -DRULES=<file> -DROOT=<folder> [-DSTAMP=<file>] -P check_layers.cmake`.
#
# The rules file is written by vorn_layer() in CMakeLists.txt (tests/layers has a small one). It sets
#   VORN_LAYER_TREES             the folders (relative to ROOT) whose .cpp/.hpp/.h files are checked
#   VORN_LAYERS                  the layer names
#   VORN_LAYER_<name>_DIRS       the folders a layer's files sit in (a file belongs to its longest match)
#   VORN_LAYER_<name>_ROOTS      the folders its includes are looked up in, as the compiler's include path
#   VORN_LAYER_<name>_ALLOWED    the layers it may include: its own and every layer below it
# An include is looked up next to the including file first, then in the roots (an <...> include only in the
# roots); one that names no file of the project is a system header or a missing file the compiler reports.
# A wrong-way include, or a file that belongs to no layer, fails the check with one line for each, naming
# the file, the line and the include.

cmake_minimum_required(VERSION 3.25)

if(NOT RULES OR NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DRULES=<rules file> -DROOT=<source folder> -P check_layers.cmake")
endif()
include(${RULES})
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

# Sets `out` to the layer whose folder holds the path (relative to ROOT), or to "" when none does.
function(layer_of path out)
  set(best "")
  set(best_length 0)
  foreach(layer IN LISTS VORN_LAYERS)
    foreach(dir IN LISTS VORN_LAYER_${layer}_DIRS)
      string(LENGTH "${dir}/" length)
      string(SUBSTRING "${path}" 0 ${length} head)
      if(head STREQUAL "${dir}/" AND length GREATER best_length)
        set(best ${layer})
        set(best_length ${length})
      endif()
    endforeach()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# Sets `out` to the project file (relative to ROOT) that the include names, or to "" when it names none.
function(resolve_include file layer include quoted out)
  set(candidates)
  get_filename_component(dir "${ROOT}/${file}" DIRECTORY)
  if(quoted)
    list(APPEND candidates "${dir}/${include}")
  endif()
  foreach(root IN LISTS VORN_LAYER_${layer}_ROOTS)
    list(APPEND candidates "${ROOT}/${root}/${include}")
  endforeach()
  foreach(candidate IN LISTS candidates)
    if(EXISTS "${candidate}" AND NOT IS_DIRECTORY "${candidate}")
      get_filename_component(absolute "${candidate}" ABSOLUTE)
      file(RELATIVE_PATH relative "${ROOT}" "${absolute}")
      if(NOT relative MATCHES "^\\.\\./")
        set(${out} "${relative}" PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# Sets `out` to the 1-based line on which `directive` (as matched, with the line break before it) starts.
function(line_number text directive out)
  string(FIND "${text}" "${directive}" at)
  string(SUBSTRING "${text}" 0 ${at} before)
  string(REGEX REPLACE "[^\n]" "" newlines "${before}")
  string(LENGTH "${newlines}" count)
  math(EXPR line "${count} + 1")
  if(directive MATCHES "^\n")
    math(EXPR line "${line} + 1")
  endif()
  set(${out} ${line} PARENT_SCOPE)
endfunction()

set(files)
foreach(tree IN LISTS VORN_LAYER_TREES)
  file(GLOB_RECURSE found RELATIVE "${ROOT}" "${ROOT}/${tree}/*.cpp" "${ROOT}/${tree}/*.hpp" "${ROOT}/${tree}/*.h")
  list(APPEND files ${found})
endforeach()
list(SORT files)

set(faults)
foreach(file IN LISTS files)
  layer_of("${file}" layer)
  if(layer STREQUAL "")
    list(APPEND faults "${file}: belongs to no layer (add its folder to a vorn_layer in CMakeLists.txt)")
    continue()
  endif()
  file(READ "${ROOT}/${file}" text)
  # One element per include directive, each at the start of its line.
  string(REGEX MATCHALL "(^|\n)[ \t]*#[ \t]*include[ \t]*[\"<][^\">\n]+[\">]" includes "${text}")
  foreach(directive IN LISTS includes)
    string(REGEX REPLACE "^\n?[ \t]*#[ \t]*include[ \t]*[\"<]([^\">\n]+)[\">]$" "\\1" include "${directive}")
    set(quoted FALSE)
    if(directive MATCHES "\"$")
      set(quoted TRUE)
    endif()
    resolve_include("${file}" ${layer} "${include}" ${quoted} target)
    if(target STREQUAL "")
      continue()
    endif()
    layer_of("${target}" target_layer)
    if(target_layer STREQUAL "" OR NOT target_layer IN_LIST VORN_LAYER_${layer}_ALLOWED)
      line_number("${text}" "${directive}" line)
      list(JOIN VORN_LAYER_${layer}_ALLOWED ", " allowed)
      if(target_layer STREQUAL "")
        set(target_layer "no layer")
      endif()
      list(APPEND faults
           "${file}:${line}: includes \"${include}\" of layer ${target_layer}, but layer ${layer} may include only ${allowed}")
    endif()
  endforeach()
endforeach()

if(faults)
  list(LENGTH faults count)
  list(JOIN faults "\n" report)
  message("${report}")
  message(FATAL_ERROR "layering check: ${count} wrong-way include(s) or unplaced file(s); a layer includes only "
                      "itself and the layers below it (the table of layers is in CMakeLists.txt)")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
