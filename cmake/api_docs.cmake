# Builds the API description (api/) into a folder that the executable embeds:
# openapi.json (the YAML converted) and api-docs.html (the reference page, with
# its renderer inlined so that it works offline). `npm ci` runs only when
# api/node_modules is missing or the lock file changed, from the same download
# cache as the dashboard (corvane_npm_install of dashboard.cmake).
#
#   corvane_build_api_docs(<out_dir_var>)
#
# Sets <out_dir_var> to the output folder and <out_dir_var>_STAMP to a file
# written after each build of the folder.

function(corvane_build_api_docs out_dir_var)
  set(api ${PROJECT_SOURCE_DIR}/api)
  set(out ${CMAKE_BINARY_DIR}/api-docs)
  set(stamp ${CMAKE_BINARY_DIR}/api-docs.stamp)
  corvane_npm_install(${api} "the API description's" installed)
  # No telemetry or update check: the build runs offline.
  set(redocly ${CMAKE_COMMAND} -E env REDOCLY_TELEMETRY=off
    REDOCLY_SUPPRESS_UPDATE_NOTICE=true ${CORVANE_NODE}
    ${api}/node_modules/@redocly/cli/bin/cli.js)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${out}
    COMMAND ${redocly} bundle openapi.yaml --ext json -o ${out}/openapi.json
    COMMAND ${redocly} build-docs openapi.yaml --inlineBundle
      --title "Corvane API" -o ${out}/api-docs.html
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    WORKING_DIRECTORY ${api}
    DEPENDS ${installed} ${api}/openapi.yaml
    COMMENT "Building the API description into ${out}"
    VERBATIM)
  add_custom_target(corvane_api_docs DEPENDS ${stamp})
  set(${out_dir_var} ${out} PARENT_SCOPE)
  set(${out_dir_var}_STAMP ${stamp} PARENT_SCOPE)
endfunction()
