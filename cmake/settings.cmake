# Build settings of the product. Every value here is fixed when the host is built; the ones that bind a
# peer (access key, CPace label, update key and label, download server) must match that peer's settings.

set(TESSARY_APP_VERSION "${PROJECT_VERSION}" CACHE STRING "application version reported by the host")
set(TESSARY_DEFAULT_RELAY "wss://relay.tessary.com/remote" CACHE STRING "default relay URL (-relay)")
# The deployment's access key that session windows present to the relay. The development relay starts with
# the same value unless it is given another one.
set(TESSARY_ACCESS_KEY "6bbd9cf78e2fc8c25402a358f955d62b4e33e2529e00a65c955eb540e30954cd"
    CACHE STRING "relay access key handed to session windows (64 lowercase hex)")
# Domain-separation label of the key exchange; the agent must carry the same 29 bytes.
set(TESSARY_CPACE_DSI "Tessary-CPace-ristretto255-v1" CACHE STRING "CPace domain-separation label (29 ASCII bytes)")
# Update scheme: the publisher's public key, the label that opens every signed manifest, and the HTTPS
# origin of the download server.
set(TESSARY_UPDATE_PUBLIC_KEY_FILE "${CMAKE_CURRENT_SOURCE_DIR}/config/update-public-key.txt"
    CACHE FILEPATH "Ed25519 public key of the update publisher (base64 line)")
set(TESSARY_UPDATE_CONTEXT "Tessary update manifest v01" CACHE STRING "context label of signed manifests (27 ASCII)")
set(TESSARY_DOWNLOAD_BASE "https://tessary.com" CACHE STRING "download server origin (https://)")
# The release's name on the download server and on the technician's disk: the installer NAME.exe and its
# signed manifest NAME.json, below "/download/".
set(TESSARY_RELEASE_NAME "Tessary-Viravev" CACHE STRING "name of the Windows installer and its manifest")
# Test builds may point the update check at a loopback server; a release build accepts only https://.
option(TESSARY_RELEASE "release build: refuse non-HTTPS download servers" OFF)
option(TESSARY_HOST_ONLY "build only the host (cross builds)" OFF)

string(LENGTH "${TESSARY_CPACE_DSI}" _dsi_len)
if(NOT _dsi_len EQUAL 29)
  message(FATAL_ERROR "TESSARY_CPACE_DSI must be 29 bytes, got ${_dsi_len}")
endif()
string(LENGTH "${TESSARY_UPDATE_CONTEXT}" _ctx_len)
if(NOT _ctx_len EQUAL 27)
  message(FATAL_ERROR "TESSARY_UPDATE_CONTEXT must be 27 bytes, got ${_ctx_len}")
endif()
if(NOT TESSARY_ACCESS_KEY MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "TESSARY_ACCESS_KEY must be lowercase hexadecimal")
endif()
string(LENGTH "${TESSARY_ACCESS_KEY}" _ak_len)
if(NOT _ak_len EQUAL 64)
  message(FATAL_ERROR "TESSARY_ACCESS_KEY must be 64 characters")
endif()
# It stands in addresses and file names as it is.
if(NOT TESSARY_RELEASE_NAME MATCHES "^[A-Za-z0-9][A-Za-z0-9._-]*$")
  message(FATAL_ERROR "TESSARY_RELEASE_NAME must be letters, digits, '.', '_' and '-'")
endif()
if(TESSARY_RELEASE AND NOT TESSARY_DOWNLOAD_BASE MATCHES "^https://")
  message(FATAL_ERROR "a release build needs an https:// download server")
endif()
