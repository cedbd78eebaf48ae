# Stages the served front-end files into DIST (emptied first, so removed files disappear):
# the shell page and bridge, the Codex inject scripts, and when the module-page template's
# build script exists, the three module folders it writes.
file(REMOVE_RECURSE ${DIST})
file(MAKE_DIRECTORY ${DIST})
file(COPY ${SRC}/index.html ${SRC}/bridge.js DESTINATION ${DIST})
file(GLOB inject ${SRC}/codex/inject/*.js)
if(inject)
  file(MAKE_DIRECTORY ${DIST}/codex/inject)
  file(COPY ${inject} DESTINATION ${DIST}/codex/inject)
endif()
if(EXISTS ${SRC}/template/build.py)
  if(NOT PYTHON)
    message(FATAL_ERROR "python3 is needed to build the module pages")
  endif()
  execute_process(COMMAND ${PYTHON} ${SRC}/template/build.py ${DIST}
                  WORKING_DIRECTORY ${SRC} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "frontend/template/build.py failed (${rc})")
  endif()
endif()
