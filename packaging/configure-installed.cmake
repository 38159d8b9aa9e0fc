# Runs at install time (see CMakeLists.txt): writes IN to DEST/NAME under this installation's
# prefix and DESTDIR, with @QUILLON_BINDIR@ the installed programs' folder and @QUILLON_LIBDIR@
# that of their run-time libraries. A package installs under another prefix than `make install`,
# so the paths are known only now.
set(QUILLON_BINDIR "${CMAKE_INSTALL_PREFIX}/${QUILLON_INSTALL_BINDIR}")
set(QUILLON_LIBDIR "${CMAKE_INSTALL_PREFIX}/${QUILLON_INSTALL_LIBDIR}")
set(out "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${QUILLON_INSTALL_DEST}/${QUILLON_INSTALL_NAME}")
message(STATUS "Installing: ${out}")
configure_file("${QUILLON_INSTALL_IN}" "${out}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${out}")
