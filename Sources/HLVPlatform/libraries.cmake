target_link_libraries(HLVPlatform PUBLIC
    Qt6::Gui
    Qt6::Multimedia
    PkgConfig::X11LIBS
    OpenSSL::Crypto
    PkgConfig::LIBSECRET
    PkgConfig::ICU
    CLD2::cld2
)
