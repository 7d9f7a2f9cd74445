# With -DHLV_SANITIZE=thread the concurrency tests also run once under their own label.
if(HLV_SANITIZE MATCHES "thread")
    add_test(NAME HLVPrototype.downloadPriorityUnderThreadSanitizer
        COMMAND HLVPrototypeTests --gtest_filter=ModelDownloadPriorityConcurrencyTest.*)
    set_tests_properties(HLVPrototype.downloadPriorityUnderThreadSanitizer PROPERTIES
        LABELS "tsan" ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1;QT_QPA_PLATFORM=offscreen" TIMEOUT 120)
endif()
