// What the program answers about itself, read from the one table the
// end-to-end tests read too (tests/support/program_tables.json): the version
// method's answer (its "enabledFeatures" is the version text's list), every
// remote method in the order system.listMethods gives them, and the
// notifications.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tulvo::test {

inline const nlohmann::ordered_json& programTables()
{
    static const nlohmann::ordered_json tables = [] {
        const std::string path = std::string(TULVEX_TEST_DIR) + "/support/program_tables.json";
        std::ifstream file(path);
        if (!file)
            throw std::runtime_error("cannot read " + path);
        std::stringstream text;
        text << file.rdbuf();
        return nlohmann::ordered_json::parse(text.str());
    }();
    return tables;
}

inline std::vector<std::string> programFeatures()
{
    return programTables()["version"]["enabledFeatures"].get<std::vector<std::string>>();
}

inline std::vector<std::string> programMethods()
{
    return programTables()["methods"].get<std::vector<std::string>>();
}

}  // namespace tulvo::test
