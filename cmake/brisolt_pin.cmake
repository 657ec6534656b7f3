# Writes the app's pin of the brisolt program it ships: the SHA-256 of the
# built file. Rewritten only when the digest changes, so an unchanged
# program leaves the app's objects alone.
file(SHA256 "${PROGRAM}" digest)
set(text "// Generated at build time from the built brisolt.\nnamespace quillon {\nextern const char kPinnedBrisoltDigest[];\nconst char kPinnedBrisoltDigest[] = \"${digest}\";\n} // namespace quillon\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
