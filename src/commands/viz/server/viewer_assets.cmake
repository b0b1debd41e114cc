# The web viewer's files, compiled into the program: our page and modules (web/viewer) and the
# pinned three.js files, which `npm ci --offline` installs from web/viewer/package-lock.json into
# the build tree whenever the lockfile changes, from npm's cache alone (scripts/install-deps
# fills it). When the cache lacks a package the build stops at this step and says so (the page
# is never left out).
include(${PROJECT_SOURCE_DIR}/cmake/npm.cmake)
set(viewer_src ${PROJECT_SOURCE_DIR}/web/viewer)
set(viewer_node ${CMAKE_BINARY_DIR}/web/viewer)
set(viewer_stamp ${viewer_node}/node_modules/.ovix-npm-ci)
add_custom_command(
  OUTPUT ${viewer_stamp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${viewer_node}
  COMMAND ${CMAKE_COMMAND} -E copy ${viewer_src}/package.json ${viewer_src}/package-lock.json
          ${viewer_src}/.npmrc ${viewer_node}
  COMMAND ${OVIX_NPM_CI_OFFLINE} ${OVIX_NPM} ${OVIX_NPM_CACHE} ${viewer_node} "the web viewer"
  COMMAND ${CMAKE_COMMAND} -E touch ${viewer_stamp}
  DEPENDS ${viewer_src}/package.json ${viewer_src}/package-lock.json ${viewer_src}/.npmrc
          ${OVIX_NPM_CI_OFFLINE}
  COMMENT "web viewer: npm ci --offline --ignore-scripts (pinned three.js of web/viewer/package-lock.json)"
  VERBATIM)

set(three ${viewer_node}/node_modules/three)
set(viewer_assets
    "/viewer/|text/html~charset=utf-8|${viewer_src}/index.html"
    "/viewer/index.html|text/html~charset=utf-8|${viewer_src}/index.html"
    "/viewer/favicon.ico|image/x-icon|${viewer_src}/favicon.ico"
    "/viewer/apple-touch-icon.png|image/png|${viewer_src}/apple-touch-icon.png"
    "/viewer/sw.js|text/javascript|${viewer_src}/sw.js"
    "/viewer/viewer.css|text/css~charset=utf-8|${viewer_src}/viewer.css"
    "/signed-in|text/html~charset=utf-8|${viewer_src}/signed-in.html"
    "/signed-out|text/html~charset=utf-8|${viewer_src}/signed-out.html"
    "/viewer/vendor/three.module.js|text/javascript|${three}/build/three.module.js"
    "/viewer/vendor/three.core.js|text/javascript|${three}/build/three.core.js"
    "/viewer/vendor/OrbitControls.js|text/javascript|${three}/examples/jsm/controls/OrbitControls.js"
    "/viewer/vendor/STLLoader.js|text/javascript|${three}/examples/jsm/loaders/STLLoader.js"
    "/viewer/vendor/three-LICENSE.txt|text/plain~charset=utf-8|${three}/LICENSE")
file(GLOB viewer_modules CONFIGURE_DEPENDS ${viewer_src}/js/*.js)
set(viewer_files ${viewer_src}/index.html ${viewer_src}/favicon.ico ${viewer_src}/apple-touch-icon.png
    ${viewer_src}/sw.js ${viewer_src}/viewer.css ${viewer_src}/signed-in.html ${viewer_src}/signed-out.html)
foreach(module ${viewer_modules})
  get_filename_component(name ${module} NAME)
  list(APPEND viewer_assets "/viewer/js/${name}|text/javascript|${module}")
  list(APPEND viewer_files ${module})
endforeach()

set(viewer_table ${CMAKE_CURRENT_BINARY_DIR}/viewer_assets.cpp)
string(JOIN "^^" viewer_assets_arg ${viewer_assets})
add_custom_command(
  OUTPUT ${viewer_table}
  COMMAND ${CMAKE_COMMAND} -DOUT=${viewer_table} "-DASSETS=${viewer_assets_arg}"
          -P ${PROJECT_SOURCE_DIR}/cmake/embed_viewer_assets.cmake
  DEPENDS ${viewer_stamp} ${viewer_files} ${PROJECT_SOURCE_DIR}/cmake/embed_viewer_assets.cmake
  COMMENT "web viewer: route table of the embedded files"
  VERBATIM)
set_source_files_properties(${viewer_table} PROPERTIES OBJECT_DEPENDS "${viewer_stamp};${viewer_files}")
ovix_generated_sources(ovix_cli ${viewer_table})

# The viewer servers' tests use the stream client and cpp-httplib as test clients.
if(TARGET ovix_cli_tests)
  target_link_libraries(ovix_cli_tests PRIVATE ovix_viz_client cpp-httplib)
endif()

# The page's decoder on the golden stream, its pure modules, and the page in headless Chromium
# on viz-demo.
if(OVIX_BUILD_TESTS)
  find_program(OVIX_NODE node)
  find_program(OVIX_CHROMIUM chromium)
  if(OVIX_NODE)
    add_test(NAME viewer_decoder COMMAND ${OVIX_NODE} --test ${viewer_src}/test/decoder.test.mjs)
    add_test(NAME viewer_page COMMAND ${OVIX_NODE} --test ${viewer_src}/test/page.test.mjs)
    # The browser tests in groups by their names, each group a test of its own with its own
    # browsers, so that they run beside each other; the last group takes every test that no
    # other group names (and not node's root test, "<root>", whose match would run all of them).
    set(viewer_browser_groups
      "glove_scene|^glove "
      "hand_scene|^hand scene"
      "viz_hand_rows|^ovix viz, hand at "
      "viz_hand_first_look|^ovix viz, hand: "
      "viz_glove_rows|^ovix viz, glove at "
      "viz_glove_first_look|^ovix viz, glove: "
      "viz_hand_label|^ovix viz, hand label: "
      "viz_glove_label|^ovix viz, glove label: "
      "reconnect|^a bad frame"
      "others|^(?!<root>$|glove |hand scene|ovix viz, hand at |ovix viz, hand: |ovix viz, hand label: |ovix viz, glove at |ovix viz, glove: |ovix viz, glove label: |a bad frame)")
    foreach(group IN LISTS viewer_browser_groups)
      string(REPLACE "|" ";" group "${group}")
      list(POP_FRONT group name)
      list(JOIN group "|" pattern)
      add_test(NAME viewer_browser_${name} COMMAND ${OVIX_NODE} ${viewer_src}/test/run.mjs "${pattern}")
      set_tests_properties(viewer_browser_${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240 ENVIRONMENT
        "OVIX_VIEWER_NODE_DIR=${viewer_node};OVIX_VIZ_DEMO=$<TARGET_FILE:viz-demo>;OVIX_CHROMIUM=${OVIX_CHROMIUM};OVIX_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
    endforeach()
  endif()
endif()
