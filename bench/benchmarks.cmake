# Benchmark programs: add_executable(bench-NAME …) then add_dependencies(benchmarks bench-NAME).
