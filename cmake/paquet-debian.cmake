# Run by CPack on the staged files, before the packages are made: what Debian
# asks of a package's files beyond what the install rules give. In each
# component's tree (<staging>/<component>/usr/...) the programs and the
# module are stripped as dh_strip strips them, the manual pages compressed,
# and the copyright file and changelog.Debian.gz put under
# usr/share/doc/<package>. gzip -n
# stores no name or time, so that the same sources give the same packages.

function(executer)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE r)
  if(NOT r EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${r}")
  endif()
endfunction()

foreach(composant ${CPACK_COMPONENTS_ALL})
  string(TOUPPER ${composant} c)
  set(arbre ${CPACK_TEMPORARY_DIRECTORY}/${composant})
  if(NOT IS_DIRECTORY ${arbre})
    message(FATAL_ERROR "no staged files for the component ${composant} in ${arbre}")
  endif()

  file(GLOB programmes ${arbre}/usr/bin/*)
  foreach(programme ${programmes})
    executer(strip --remove-section=.comment --remove-section=.note ${programme})
  endforeach()
  # The module of the compressed formats, as dh_strip strips a shared object.
  file(GLOB_RECURSE modules ${arbre}/usr/lib/*.so)
  foreach(module ${modules})
    executer(strip --remove-section=.comment --remove-section=.note --strip-unneeded ${module})
  endforeach()

  file(GLOB pages ${arbre}/usr/share/man/man*/*)
  foreach(page ${pages})
    if(NOT page MATCHES "\\.gz$")
      executer(gzip -9nf ${page})
    endif()
  endforeach()

  set(doc ${arbre}/usr/share/doc/${CPACK_DEBIAN_${c}_PACKAGE_NAME})
  file(MAKE_DIRECTORY ${doc})
  file(COPY ${CPACK_ATELIER_PAQUET_SOURCES}/copyright DESTINATION ${doc}
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(COPY ${CPACK_ATELIER_PAQUET_SOURCES}/changelog DESTINATION ${doc}
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(RENAME ${doc}/changelog ${doc}/changelog.Debian)
  executer(gzip -9nf ${doc}/changelog.Debian)

  # These packages are not uploaded to Debian: there is no ITP bug to close.
  set(surcharges ${arbre}/usr/share/lintian/overrides)
  file(MAKE_DIRECTORY ${surcharges})
  file(WRITE ${surcharges}/${CPACK_DEBIAN_${c}_PACKAGE_NAME}
       "# Not uploaded to Debian: no ITP bug to close.\ninitial-upload-closes-no-bugs\n")
endforeach()
