find_package(LlamaServer)
hlv_bundle_llama_server(HLVApp)
