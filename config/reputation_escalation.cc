/*
 * Binds both keys to their fields; the 1 to 100 range isn't checked here.
 */
#include "config/reputation_escalation.h"

namespace korvantile::config {

void ReputationEscalation::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  yaml::MappingDecoder(node, d).Field("above", &above).Field("duration", &duration).Run();
}

}  // namespace korvantile::config
