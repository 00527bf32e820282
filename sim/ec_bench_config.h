// The bench file's "ec" object: the embedded controller behind the I/O
// ports and the physical memory the port and memory driver reaches
// (sim/README.md gives the keys). Parsing refuses unknown keys and values
// out of range, naming the key's place.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/embedded_controller.h"

namespace sim {

// "" when the document's "ec" is fine or absent, else "<place>: <what>".
std::string CheckBenchEc(const nlohmann::json& document);
// The settings of the document's EC; nullopt without an "ec" object.
std::string ParseBenchEc(const nlohmann::json& document, std::optional<EcSettings>* settings);

// Lays out the bench's I/O space (the EC and the physical RAM it names) and
// makes it the current one; an error when a port or range is taken twice.
std::string InstallBenchIo(const nlohmann::json& document);
// No I/O space and no EC any more.
void UninstallBenchIo();

}  // namespace sim
