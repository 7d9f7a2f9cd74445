target_link_libraries(HLVPlatform PUBLIC
    Qt6::Gui
    Qt6::Network
    PkgConfig::X11LIBS
    OpenSSL::Crypto
    PkgConfig::LIBSECRET
    PkgConfig::ICU
    CLD2::cld2
)
