# Sourced by the set-up steps that need one package of another Debian suite
# (unstable's Vulkan headers, trixie's Unicode data). The package comes from
# the archive that this machine's own apt sources name, through a private apt
# folder in the cache; nothing is installed system-wide.

# The URI of the Debian archive in the apt source files given (by default the
# machine's own): the first "deb" source that serves a plain release suite
# such as "bookworm" (not "bookworm-security" or "bookworm-updates"). Prints
# nothing and fails when there is none.
debian_archive_uri() {
  local files=("$@")
  if [ ${#files[@]} -eq 0 ]; then
    shopt -s nullglob
    files=(/etc/apt/sources.list.d/*.sources /etc/apt/sources.list /etc/apt/sources.list.d/*.list)
    shopt -u nullglob
  fi
  local file uri
  for file in "${files[@]}"; do
    [ -r "$file" ] || continue
    case "$file" in
      *.sources) uri=$(awk '
          function flush() {
            if (is_deb && plain && uri != "" && found == "") found = uri
            is_deb = 0; plain = 0; uri = ""
          }
          /^[ \t]*#/ { next }
          /^[ \t]*$/ { flush(); next }
          tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") is_deb = 1 }
          tolower($1) == "uris:" { uri = $2 }
          tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i !~ /[-\/]/) plain = 1 }
          END { flush(); if (found != "") print found }' "$file") ;;
      *) uri=$(awk '
          $1 != "deb" { next }
          { i = 2; if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ } }
          $(i + 1) !~ /[-\/]/ { print $i; exit }' "$file") ;;
    esac
    if [ -n "$uri" ]; then
      printf '%s\n' "${uri%/}"
      return 0
    fi
  done
  return 1
}

# fetch_suite_package <suite> <package[=version]> <apt folder>
# Downloads the package's .deb of that suite into <apt folder>/archives.
fetch_suite_package() {
  local suite="$1" package="$2" apt_dir="$3" uri
  if ! uri=$(debian_archive_uri); then
    say "no Debian archive found in this machine's apt sources (/etc/apt/sources.list.d/*.sources or" \
        "/etc/apt/sources.list); add the Debian mirror you use there, then run this again"
    return 1
  fi
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/etc"
  cat > "$apt_dir/etc/$suite.sources" <<SRC
Types: deb
URIs: $uri
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  local opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt_dir/etc"
              -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache::Archives=$apt_dir/archives"
              -o "Dir::Cache=$apt_dir" -o "Debug::NoLocking=1")
  apt-get "${opts[@]}" update -q
  rm -f "$apt_dir/archives/${package%%=*}"_*.deb
  ( cd "$apt_dir/archives" && apt-get "${opts[@]}" download "$package" )
}
