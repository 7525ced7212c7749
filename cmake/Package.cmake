# The Debian package (scripts/package.sh): travenly-cam_<version>_<arch>.deb, its library
# dependencies computed from the binaries by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME travenly-cam)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Morvex)
set(CPACK_PACKAGE_CONTACT "Morvex <travenly-cam@morvex.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "virtual camera for video applications")
set(CPACK_PACKAGE_DESCRIPTION
    "Travenly Cam publishes a camera to every video application of the session
through PipeWire. It relays the frames of its companion app, or of
travenly-cam-feed, and shows an animated placeholder card while none are
sent. It runs as a systemd user service, enabled for every user.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The daemon the camera is published on, beside the libraries the binaries link.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pipewire, init-system-helpers (>= 1.52)")
# travenly-cam-feed's GStreamer elements are plug-ins, which no library dependency names: the
# pattern, colours and pictures (base, good), PipeWire cameras (pipewire), video files (libav).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "wireplumber, pipewire-v4l2, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-pipewire")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gstreamer1.0-libav")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The user preset applied on install, so that every session starts the camera.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
include(CPack)
