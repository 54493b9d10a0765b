// Secrets is secrets.yaml of the configuration directory: the report
// service's key and allowance. File and Line say where it was read (File
// empty when there is none). Holds a secret: never print it. A plain record.
#pragma once

#include <string>

#include "config/provider_secret.h"
#include "internal/yaml/decode.h"

namespace korvantile::config {

struct Secrets {
  std::string file;
  int line = 0;

  ProviderSecret abuseipdb;  // abuseipdb

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

}  // namespace korvantile::config
