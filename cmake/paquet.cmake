# Debian packages, made by "make package" in the build directory (CPack):
#
#   atelier-batch_<version>_<arch>.deb   the batch tool, its manual page and
#                                        the sample image; no display library
#   atelier_<version>_<arch>.deb         the workbench, its manual page, its
#                                        desktop entry and icon
#
# The Debian version and the maintainer are those of the first entry of
# paquet/changelog, which must name the project's version. Dependencies on
# libraries are computed from the binaries by dpkg-shlibdeps (dpkg-dev).
# Debian's rules for the files that the install rules give (programs
# stripped, manual pages compressed, copyright and changelog added) are
# applied to the staged files by paquet-debian.cmake, so that
# "cmake --install" stays plain.

file(READ ${PROJECT_SOURCE_DIR}/paquet/changelog changelog_debian)
if(NOT changelog_debian MATCHES "^atelier \\(([^)-]+)-([^)]+)\\)")
  message(FATAL_ERROR "paquet/changelog: the first line must be \"atelier (<version>-<revision>) ...\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "paquet/changelog: its first entry is version ${CMAKE_MATCH_1}, "
                      "the project's is ${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION}")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})
if(NOT changelog_debian MATCHES "\n -- ([^\n]+>)  ")
  message(FATAL_ERROR "paquet/changelog: no maintainer line (\" -- Name <address>  date\")")
endif()
set(CPACK_PACKAGE_CONTACT "${CMAKE_MATCH_1}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME atelier)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_SOURCE atelier)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(CMAKE_VERSION VERSION_LESS 3.19)
  message(WARNING "CPack before CMake 3.19 does not run cmake/paquet-debian.cmake: "
                  "the packages would lack their Debian files")
endif()
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/paquet-debian.cmake)
set(CPACK_ATELIER_PAQUET_SOURCES ${PROJECT_SOURCE_DIR}/paquet)

set(CPACK_DEBIAN_BATCH_PACKAGE_NAME atelier-batch)
set(CPACK_DEBIAN_BATCH_DESCRIPTION "image operations of the Atelier workbench, without a display
atelier-batch applies the operations of the Atelier workbench to 8-bit
grey-level binary PGM images from scripts and pipelines: mean, median and
Nagao filters, Sobel gradient, contour image with hysteresis thresholding,
negative, contrast stretch and the eraser's square. It gives the same bytes
as the workbench's menu commands and needs no display library.")
set(CPACK_DEBIAN_BATCH_PACKAGE_SUGGESTS "atelier, netpbm")

set(CPACK_DEBIAN_GUI_PACKAGE_NAME atelier)
set(CPACK_DEBIAN_GUI_DESCRIPTION "interactive workbench for 8-bit grey-level PGM images
Atelier opens a binary PGM image in a window and applies, from a pop-up
menu, zoom, histogram, contrast stretch, mean, median and Nagao filters,
Sobel gradient and a contour image with a hysteresis threshold set by two
live sliders; the left button paints with an eraser and the middle button
probes the gradient. File managers offer it for PGM files.")
set(CPACK_DEBIAN_GUI_PACKAGE_DEPENDS "atelier-batch (= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")
set(CPACK_DEBIAN_GUI_PACKAGE_SUGGESTS "netpbm")

# The workbench is packaged only when it is built.
if(TARGET atelier)
  set(CPACK_COMPONENTS_ALL batch gui)
else()
  set(CPACK_COMPONENTS_ALL batch)
endif()

include(CPack)
