# Installation layout and the Debian package (cpack in the build folder writes
# tolvane-bridge_<version>_amd64.deb there).
#
# The program finds its tray module in its own folder (the target of /proc/self/exe), so both
# live in a private folder, /usr/lib/tolvane-bridge, and /usr/bin holds a symbolic link to
# the program.

set(tolvane_private_dir lib/tolvane-bridge)

install(TARGETS tolvane-bridge RUNTIME DESTINATION ${tolvane_private_dir})
# dpkg-shlibdeps reads the modules too: libsystemd0 and the GTK stack come into Depends
# from them, while the program itself needs neither.
foreach(module tolvane_tray_appindicator tolvane_tray_statusnotifier)
  if(TARGET ${module})
    install(TARGETS ${module} LIBRARY DESTINATION ${tolvane_private_dir})
  endif()
endforeach()

# Made at configure time; it dangles until installed.
set(tolvane_bin_link ${CMAKE_BINARY_DIR}/packaging/tolvane-bridge)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
file(CREATE_LINK ../${tolvane_private_dir}/tolvane-bridge ${tolvane_bin_link} SYMBOLIC)
install(FILES ${tolvane_bin_link} DESTINATION bin)

set(tolvane_packaging ${PROJECT_SOURCE_DIR}/packaging)
install(FILES ${tolvane_packaging}/tolvane-bridge.desktop DESTINATION share/applications)
# Sessions start it at sign-in; a user turns that off with their own copy of the entry in
# ~/.config/autostart (Hidden=true), which is what startup-application settings write.
install(FILES ${tolvane_packaging}/tolvane-bridge-autostart.desktop
        DESTINATION /etc/xdg/autostart RENAME tolvane-bridge.desktop)

# The tray's own image is the 22 px icon; packaging/make-icons.sh writes the others from the
# Windows icon.
install(FILES ${PROJECT_SOURCE_DIR}/src/app/assets/icon.png
        DESTINATION share/icons/hicolor/22x22/apps RENAME tolvane-bridge.png)
file(GLOB tolvane_icons CONFIGURE_DEPENDS ${tolvane_packaging}/icons/*.png)
foreach(icon IN LISTS tolvane_icons)
  get_filename_component(size ${icon} NAME_WE)
  install(FILES ${icon} DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME tolvane-bridge.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvane-bridge)
set(CPACK_PACKAGE_VENDOR Tolvane)
set(CPACK_PACKAGE_CONTACT "Tolvane <support@tolvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop companion of the Tolvane store")
set(CPACK_PACKAGE_DESCRIPTION
    "Lives in the notification area and serves a local HTTP API and WebSocket on 127.0.0.1 so\nthat the store's page can hand it a download; fetches the chunks in parallel, checks each\nchunk's SHA-256 and resumes an interrupted download.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is opened at the first transfer, so dpkg-shlibdeps cannot see it; 7.85 brought the
# protocol lists the chunk client sets.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
# Dialogs, notifications and opening pages and folders run these programs; without them the
# bridge still downloads.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "zenity, libnotify-bin, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mkcert")
# What an administrator changes under /etc (say, Hidden=true in the autostart entry for every
# user) survives upgrades; a purge removes it.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "/etc/xdg/autostart/tolvane-bridge.desktop\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles)
include(CPack)
