# ORVANE_SANITIZE applies to every target of the tree.
if(ORVANE_SANITIZE)
  add_compile_options(-fsanitize=${ORVANE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ORVANE_SANITIZE})
endif()

# Fuzzing (ORVANE_FUZZ) instruments the whole tree for coverage; only the
# fuzz targets link libFuzzer's main (fuzz/CMakeLists.txt).
if(ORVANE_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
