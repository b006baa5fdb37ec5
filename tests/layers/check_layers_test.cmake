# Runs the layering check over the fixture: it must name each wrong-way include of src/low/wrong.cpp (a
# quoted include through the include path, one relative to the file, an <...> include) and the file of no
# layer, and nothing else; over the fixture's right-way files alone it must pass.
# The fixture is left unformatted (clang-format off), so that its includes keep their lines.
# cmake -DCHECK=<check_layers.cmake> -DFIXTURE=<tests/layers/fixture> -DWORK=<scratch folder> -P this file
file(MAKE_DIRECTORY ${WORK})

execute_process(COMMAND ${CMAKE_COMMAND} -DRULES=${FIXTURE}/rules.cmake -DROOT=${FIXTURE} -P ${CHECK}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(report "${out}${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "the check passed a tree with wrong-way includes:\n${report}")
endif()
set(expected
    "src/low/wrong.cpp:3: includes \"high/high.hpp\" of layer high, but layer low may include only low"
    "src/low/wrong.cpp:4: includes \"../high/high.hpp\" of layer high"
    "src/low/wrong.cpp:5: includes \"high/high.hpp\" of layer high"
    "src/stray/stray.hpp: belongs to no layer"
    "layering check: 4 wrong-way include(s) or unplaced file(s)")
foreach(line IN LISTS expected)
  string(FIND "${report}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the check's report lacks '${line}':\n${report}")
  endif()
endforeach()
foreach(unexpected "src/high/" "wrong.cpp:2:" "wrong.cpp:6:" "wrong.cpp:7:" "wrong.cpp:8:")
  string(FIND "${report}" "${unexpected}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the check reported a right-way include or a non-include (${unexpected}):\n${report}")
  endif()
endforeach()

file(WRITE ${WORK}/clean_rules.cmake "include(${FIXTURE}/rules.cmake)\nset(VORN_LAYER_TREES src/high)\n")
file(REMOVE ${WORK}/clean.stamp)
execute_process(COMMAND ${CMAKE_COMMAND} -DRULES=${WORK}/clean_rules.cmake -DROOT=${FIXTURE}
                        -DSTAMP=${WORK}/clean.stamp -P ${CHECK}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT EXISTS ${WORK}/clean.stamp)
  message(FATAL_ERROR "the check failed right-way includes (exit ${rc}):\n${out}${err}")
endif()
