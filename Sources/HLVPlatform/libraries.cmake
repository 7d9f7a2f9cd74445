target_link_libraries(HLVPlatform PUBLIC
    Qt6::Gui
    PkgConfig::X11LIBS
)
pkg_check_modules(HLVXCB REQUIRED IMPORTED_TARGET xcb)
target_link_libraries(HLVPlatform PUBLIC PkgConfig::HLVXCB)
