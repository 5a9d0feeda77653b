# The Debian packages: `cpack` (or `cmake --build build --target package`) in the build folder
# makes one package of each install component, so a package holds exactly what
# `cmake --install build --component NAME` puts under /usr:
#
#   kestrova          component window: the window, the files beside it, its menu entry and icons
#   kestrova-tools    component tools: kestrova-split, kestrova-join, the converter they run for
#                     --via-jpeg and their man pages; no GUI library, for servers
#   python3-kestrova  component python: the Python module, made once something installs into it
#
# Included last, after every install rule, so it sees every component.

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME kestrova)
set(CPACK_PACKAGE_VENDOR Marrowby)
set(CPACK_PACKAGE_CONTACT "Marrowby <support@marrowby.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE kestrova)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.marrowby.example/kestrova")
# The libraries come from the binaries (dpkg-shlibdeps, from dpkg-dev), package by package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Each description's first line is its synopsis; the lines stay within 80 columns.
set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME kestrova)
set(CPACK_DEBIAN_WINDOW_DESCRIPTION "cut pictures into a grid of equal pieces
Kestrova cuts pictures into a grid of equal pieces. Put files in the list,
type the number of rows and columns, pick the output folder and start: every
cell of every listed picture is written as a PNG file of its own. It reads PNG,
JPEG, BMP, GIF, TIFF and WebP pictures.

This package holds the window. The command-line programs are in
kestrova-tools.")
# The window's font is not a library, so dpkg-shlibdeps cannot find it.
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS fonts-liberation)
set(CPACK_DEBIAN_WINDOW_PACKAGE_RECOMMENDS kestrova-tools)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kestrova-tools)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "cut pictures into grids or tiles and join them, without a display
kestrova-split cuts pictures into a grid or into tiles of a size with their
exact pixels, or into zoomable pyramids (Deep Zoom, IIIF, xyz, Zoomify), for
scripts, batches and clusters: deterministic shares of the inputs (Slurm, AWS
Batch, Kubernetes), resumable runs, manifests and honest exit codes.
kestrova-join puts the pieces back into the picture.

The programs need no display and link no GUI library.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-kestrova)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# Beside the libraries dpkg-shlibdeps finds for a compiled module, the interpreter it runs in.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS python3)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "cut pictures into tiles from Python
The Python module of Kestrova streams the tiles of a picture as arrays, cut by
the same engine as kestrova-split.")

# A package for every component that has files, and only for those: the python component has
# none until the module is built. Anything installed outside the three would be in no package.
get_cmake_property(kestrova_components COMPONENTS)
set(kestrova_packaged_components window tools python)
foreach(component ${kestrova_components})
  if(NOT component IN_LIST kestrova_packaged_components)
    message(FATAL_ERROR "Install rules of component \"${component}\" belong to no package; give "
                        "them COMPONENT window, tools or python")
  endif()
endforeach()
set(CPACK_COMPONENTS_ALL ${kestrova_components})

# Every Debian package carries its copyright file and, built from this source, the source's
# changelog.
foreach(component ${kestrova_components})
  string(TOUPPER ${component} upper)
  set(doc_dir "${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}")
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION "${doc_dir}"
          COMPONENT ${component})
  kestrova_install_gzipped(SOURCE ${CMAKE_CURRENT_LIST_DIR}/changelog DESTINATION "${doc_dir}"
                           COMPONENT ${component})
endforeach()

include(CPack)
