# `cmake --install build --prefix P` lays out a self-contained tree:
#   P/bin/            breakcheck, breakcheck-sim, ipucfg
#   P/sdk/            the substitute SDK, laid out like a vendor SDK
#   P/share/breakcheck/device/static_runtime.S   the runtime source
#   P/share/breakcheck/examples/c600.ipucfg      the sample configuration
# breakcheck finds the runtime source relative to its working directory, so
# run it from P/share/breakcheck.
install(TARGETS popc pop-objdump RUNTIME DESTINATION sdk/bin)
install(FILES ${CMAKE_BINARY_DIR}/sdk/bin/ipu/tile_bootloader_cc_dbg_ipu21.elf
        DESTINATION sdk/bin/ipu)
install(FILES ${PROJECT_SOURCE_DIR}/device/static_runtime.S DESTINATION share/breakcheck/device)
install(FILES ${CMAKE_BINARY_DIR}/examples/c600.ipucfg DESTINATION share/breakcheck/examples)
install(FILES ${PROJECT_SOURCE_DIR}/docs/runtime.md ${PROJECT_SOURCE_DIR}/docs/isa.md
        DESTINATION share/breakcheck/docs OPTIONAL)
