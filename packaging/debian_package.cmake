# The Debian package: `cpack` (or `cmake --build build --target package`) in the build folder
# makes kestrova_<version>_<arch>.deb from the install rules, so the package holds exactly what
# `cmake --install` puts under /usr.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrova)
set(CPACK_PACKAGE_VENDOR Marrowby)
set(CPACK_PACKAGE_CONTACT "Marrowby <support@marrowby.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "cut pictures into a grid of equal pieces")
set(CPACK_PACKAGE_DESCRIPTION
    "Kestrova cuts pictures into a grid of equal pieces. Put files in the list, type the number "
    "of rows and columns, pick the output folder and start: every cell of every listed picture is "
    "written as a PNG file of its own. It reads PNG, JPEG, BMP, GIF, TIFF and WebP pictures. "
    "The command-line programs kestrova-split and kestrova-join cut pictures into grids or tiles "
    "with their exact pixels and put the pieces back together, for scripts and clusters.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Every Debian package carries its copyright file.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_PACKAGE_NAME})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.marrowby.example/kestrova")
# The libraries come from the binaries (dpkg-shlibdeps, from dpkg-dev); the window's font is
# not a library, so it is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-liberation")

include(CPack)
