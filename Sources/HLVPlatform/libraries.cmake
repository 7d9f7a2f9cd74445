target_link_libraries(HLVPlatform PUBLIC
    Qt6::Gui
    PkgConfig::X11LIBS
)
