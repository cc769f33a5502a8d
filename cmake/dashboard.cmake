# Builds the web dashboard (web/) into a flat folder of static files that the
# executable embeds. `npm ci` runs only when web/node_modules is missing or the
# lock file changed, with its download cache outside the clone so that a fresh
# clone (CI) installs from the cache; the esbuild bundle is rebuilt when a web
# source changes.
#
#   corvane_build_dashboard(<out_dir_var>)
#
# Sets <out_dir_var> to the output folder, <out_dir_var>_ENCODED to the
# folder of its compressed forms and <out_dir_var>_STAMP to a file written
# after every bundle build (depend on it to run after the bundle), and adds
# the target `corvane_dashboard`.
#
# The npm cache is $CORVANE_NPM_CACHE, else $HOME/.cache/corvane-npm.

# corvane_npm_install(dir what installed_var): the custom command that runs
# `npm ci` in dir; sets installed_var to the file it writes, to depend on.
function(corvane_npm_install dir what installed_var)
  if(DEFINED ENV{CORVANE_NPM_CACHE})
    set(cache $ENV{CORVANE_NPM_CACHE})
  elseif(DEFINED ENV{HOME})
    set(cache $ENV{HOME}/.cache/corvane-npm)
  else()
    set(cache ${CMAKE_BINARY_DIR}/npm-cache)
  endif()
  # npm writes this file on every install, so it stands for "node_modules
  # matches the lock file"; deleting node_modules removes it too.
  set(installed ${dir}/node_modules/.package-lock.json)
  add_custom_command(OUTPUT ${installed}
    COMMAND ${CORVANE_NPM} ci --cache ${cache} --prefer-offline --no-audit --no-fund
    COMMAND ${CMAKE_COMMAND} -E touch ${installed}
    WORKING_DIRECTORY ${dir}
    DEPENDS ${dir}/package-lock.json ${dir}/package.json
    COMMENT "Installing ${what} npm packages"
    VERBATIM)
  set(${installed_var} ${installed} PARENT_SCOPE)
endfunction()

function(corvane_build_dashboard out_dir_var)
  find_program(CORVANE_NODE NAMES node nodejs)
  find_program(CORVANE_NPM NAMES npm)
  if(NOT CORVANE_NODE OR NOT CORVANE_NPM)
    message(FATAL_ERROR
      "Node.js and npm build the web dashboard, but they were not found "
      "(node: ${CORVANE_NODE}, npm: ${CORVANE_NPM}). Install them "
      "(scripts/install-deps, or apt-get install nodejs npm) and configure again.")
  endif()

  set(web ${PROJECT_SOURCE_DIR}/web)
  set(out ${CMAKE_BINARY_DIR}/dashboard)
  set(encoded ${CMAKE_BINARY_DIR}/dashboard-encoded)
  set(stamp ${CMAKE_BINARY_DIR}/dashboard.stamp)
  corvane_npm_install(${web} "the dashboard's" installed)

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${web}/src/* ${web}/tools/*)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CORVANE_NODE} ${web}/build.mjs --outdir ${out} --encoded ${encoded}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    WORKING_DIRECTORY ${web}
    DEPENDS ${installed} ${web}/build.mjs ${sources}
    COMMENT "Bundling the dashboard into ${out}"
    VERBATIM)
  add_custom_target(corvane_dashboard DEPENDS ${stamp})

  set(${out_dir_var} ${out} PARENT_SCOPE)
  set(${out_dir_var}_ENCODED ${encoded} PARENT_SCOPE)
  set(${out_dir_var}_STAMP ${stamp} PARENT_SCOPE)
endfunction()

# Registers the browser tests with ctest (they need the built binary and the
# dashboard's npm packages, which include playwright-core).
function(corvane_add_browser_tests corvane_target)
  add_test(NAME browser COMMAND bash ${PROJECT_SOURCE_DIR}/tests/browser/run.sh)
  set_tests_properties(browser PROPERTIES
    ENVIRONMENT "CORVANE_BIN=$<TARGET_FILE:${corvane_target}>;CORVANE_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/browser-screenshots"
    TIMEOUT 900)
endfunction()
