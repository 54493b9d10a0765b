#!/usr/bin/env bash
# Writes a configuration tree for timing `korvantile-agent -t` with a long
# except_paths list: the shipped parsers, rules, policies and report presets,
# an agent.yaml that reads a web server's access log, and the rule web-assets
# whose except_paths holds N entries. FORM plain writes texts anchored with ^
# and/or $ (whole paths, prefixes, suffixes, punctuation escaped); FORM regex
# writes expressions with alternations, classes and repeats. N 0 writes the
# same tree without the list: the baseline.
#
# Usage: except_paths_tree.sh DIR N plain|regex
#   then: korvantile-agent -config DIR -t
set -euo pipefail

if [ $# -ne 3 ] || ! [[ $2 =~ ^[0-9]+$ ]] || { [ "$3" != plain ] && [ "$3" != regex ]; }; then
  echo "usage: $0 DIR N plain|regex" >&2
  exit 2
fi
dir=$1 n=$2 form=$3
shipped=$(cd "$(dirname "$0")/../../shipped" && pwd)

rm -rf "$dir"
mkdir -p "$dir"
for kind in parsers rules policies reports; do cp -r "$shipped/$kind" "$dir/"; done
cat >"$dir/agent.yaml" <<EOF
logs:
  - path: $dir/access.log
    log: http
EOF

{
  cat <<'EOF'
rule: web-assets
description: 'Refused requests for a technology this server does not run, outside the shop''s own paths.'
category: web
parsers:
  - http-tech-probe
threshold: 3/10m
ban: exploit
EOF
  if [ "$n" -gt 0 ]; then
    echo "except_paths:"
    awk -v n="$n" -v form="$form" 'BEGIN {
      for (i = 0; i < n; i++) {
        k = i % 3
        if (form == "plain") {
          if (k == 0) printf "  - ^/media/catalog/product/%d/%d/sku-%d\\.jpg$\n", i % 10, i % 7, i
          else if (k == 1) printf "  - ^/shop/item/%d/\n", i
          else printf "  - /assets/img/banner-%d\\.webp$\n", i
        } else {
          if (k == 0) printf "  - ^/static/build-%d/(app|vendor)\\.[0-9a-f]{8}\\.(js|css)$\n", i
          else if (k == 1) printf "  - ^/api/v[12]/orders/%d/(status|track)$\n", i
          else printf "  - ^/u/user%d/avatar-\\d+\\.(png|jpe?g)$\n", i
        }
      }
    }'
  fi
} >"$dir/rules/web-assets.yaml"
