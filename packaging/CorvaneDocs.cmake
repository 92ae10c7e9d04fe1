# The manual pages (built from their scdoc sources in docs/man), the JSON schemas of the
# commands' --json output, and the shell completion. Included from CorvanePackage.cmake.
find_program(CORVANE_SCDOC scdoc)
set(CORVANE_MAN_SOURCES corvane-agent.8 corvane-reg.8 corvane-agent.toml.5)
if(CORVANE_SCDOC)
  # The pages' date is the package's: SOURCE_DATE_EPOCH when the build is given one, else the
  # date of the changelog's latest entry, so that the same sources make the same pages.
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(CORVANE_DOCS_EPOCH $ENV{SOURCE_DATE_EPOCH})
  else()
    file(STRINGS ${CORVANE_PACKAGING_DIR}/changelog trailer REGEX "^ -- .*  [A-Z][a-z][a-z], " LIMIT_COUNT 1)
    string(REGEX REPLACE "^ -- .*  " "" changelog_date "${trailer}")
    execute_process(COMMAND date -d "${changelog_date}" +%s OUTPUT_VARIABLE CORVANE_DOCS_EPOCH
      OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE date_failed)
    if(date_failed OR NOT CORVANE_DOCS_EPOCH MATCHES "^[0-9]+$")
      message(FATAL_ERROR "cannot read the date of the changelog's latest entry: \"${changelog_date}\"")
    endif()
  endif()
  set(CORVANE_MAN_PAGES "")
  foreach(page ${CORVANE_MAN_SOURCES})
    string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
    set(src ${CMAKE_SOURCE_DIR}/docs/man/${page}.scd)
    set(out ${CMAKE_BINARY_DIR}/man/${page}.gz)
    # The first line gets the version (the page's footer) and the manual's name (its header).
    # Debian wants manual pages compressed, without a time stamp (gzip -n).
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND /bin/sh -c "{ printf '%s \"corvane-agent %s\" \"Corvane agent manual\"\\n' \"$(head -n 1 '${src}')\" '${CORVANE_PACKAGE_VERSION}'; tail -n +2 '${src}'; } | SOURCE_DATE_EPOCH=${CORVANE_DOCS_EPOCH} '${CORVANE_SCDOC}' | '${CORVANE_GZIP}' -9n > '${out}'"
      DEPENDS ${src} ${CORVANE_PACKAGING_DIR}/changelog VERBATIM)
    list(APPEND CORVANE_MAN_PAGES ${out})
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
  add_custom_target(corvane_man_pages ALL DEPENDS ${CORVANE_MAN_PAGES})
else()
  message(WARNING "scdoc not found (scripts/setup installs it): the package is built without its manual pages")
endif()

install(FILES ${CMAKE_SOURCE_DIR}/docs/schema/status.schema.json ${CMAKE_SOURCE_DIR}/docs/schema/reports.schema.json
  ${CMAKE_SOURCE_DIR}/docs/schema/pending.schema.json ${CMAKE_SOURCE_DIR}/docs/schema/report-body.schema.json
  DESTINATION ${CORVANE_DOC_INSTALL_DIR})

set(CORVANE_COMPLETION_DIR ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
foreach(prog corvane-agent corvane-reg)
  install(FILES ${CORVANE_PACKAGING_DIR}/corvane-agent.bash-completion DESTINATION ${CORVANE_COMPLETION_DIR}
    RENAME ${prog})
endforeach()
