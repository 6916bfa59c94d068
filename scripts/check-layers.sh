#!/usr/bin/env bash
# Checks the house plan of src/ (docs/ARCHITECTURE.md): a folder includes only folders below it,
# a folder's internal.hpp is included only inside that folder, the entry (app/run.hpp) is
# included only by main.cpp and app/run.cpp, and no source file outside generated data is
# longer than the limit. Prints each breach; exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/../src"

# Bottom to top: a folder may include itself and any folder listed before it.
order=(base probe cli cert diagnose kbref convert output csr vault app)
max_lines=${BRENK_MAX_FILE_LINES:-850}

rank() {
  local i
  for i in "${!order[@]}"; do
    [ "${order[$i]}" = "$1" ] && { echo "$i"; return; }
  done
  echo -1
}

status=0
while IFS= read -r file; do
  folder=${file%%/*}
  [ "$folder" = "$file" ] && folder=app  # main.cpp starts the program: it may call anything
  from=$(rank "$folder")
  if [ "$from" -lt 0 ]; then
    echo "$file: folder '$folder' is not in the house plan"; status=1; continue
  fi
  while IFS= read -r inc; do
    to_folder=${inc%%/*}
    to=$(rank "$to_folder")
    if [ "$to" -lt 0 ]; then
      echo "$file: includes \"$inc\", which is not under a folder of the plan"; status=1
    elif [ "$to" -gt "$from" ]; then
      echo "$file: $folder includes \"$inc\" from $to_folder, a higher folder"; status=1
    fi
    case "$inc" in
      */internal.hpp)
        [ "$to_folder" = "$folder" ] || { echo "$file: includes \"$inc\", internal to $to_folder"; status=1; } ;;
      app/run.hpp)
        case "$file" in
          main.cpp | app/run.cpp) ;;
          *) echo "$file: includes \"$inc\": only the entry's own files call it"; status=1 ;;
        esac ;;
    esac
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find . -name '*.cpp' -o -name '*.hpp' | sed 's|^\./||' | sort)

while IFS= read -r line; do
  n=${line%% *}; f=${line#* }
  case "$f" in *public_roots_data.cpp) continue ;; esac
  if [ "$n" -gt "$max_lines" ]; then echo "$f: $n lines (split it by role)"; status=1; fi
done < <(find . -name '*.cpp' -o -name '*.hpp' | sed 's|^\./||' | xargs wc -l | grep -v ' total$' | awk '{print $1" "$2}')

exit $status
