# The libraries minijson is compared with; only the benchmarks may use them.
find_package(RapidJSON REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
target_include_directories(${name} PRIVATE ${RAPIDJSON_INCLUDE_DIRS})
target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json)
