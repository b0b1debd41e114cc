# npm for the pinned JavaScript packages (the web viewer's three.js and playwright-core, the MCAP
# check's readers). The build and the tests install them with `npm ci --offline` from npm's own
# cache (where npm keeps it for the user who configures), which scripts/install-deps fills from
# the registry: neither the build nor the tests reach the network.
include_guard(GLOBAL)
find_program(OVIX_NPM npm REQUIRED)
# Asked once, at the first configure: a later one that the build runs by itself (a new source
# file) may run with another HOME (the README's tour gives its commands a HOME of their own),
# whose npm cache is empty. A cache folder gone since is asked for again.
if(NOT OVIX_NPM_CACHE OR NOT IS_DIRECTORY "${OVIX_NPM_CACHE}")
  execute_process(COMMAND ${OVIX_NPM} config get cache
                  OUTPUT_VARIABLE npm_cache OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE npm_rc ERROR_VARIABLE npm_err)
  if(NOT npm_rc EQUAL 0 OR NOT IS_ABSOLUTE "${npm_cache}")
    message(FATAL_ERROR "`npm config get cache` gave no cache folder (${npm_rc}): ${npm_err}")
  endif()
  # Seen by every folder that uses npm, whichever includes this file first.
  set(OVIX_NPM_CACHE "${npm_cache}" CACHE INTERNAL "npm's cache folder")
endif()
# npm_ci_offline.sh <npm> <cache> <dir> <what>: `npm ci --offline` in <dir>, or a clear error.
set(OVIX_NPM_CI_OFFLINE ${CMAKE_CURRENT_LIST_DIR}/npm_ci_offline.sh CACHE INTERNAL "")
