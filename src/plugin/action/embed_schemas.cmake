# Writes the schema files into a C++ source as raw string literals.
file(READ ${CLUSTER} CLUSTER_TEXT)
file(READ ${META} META_TEXT)
file(WRITE ${OUT} "// Generated from the schema files; do not edit.\n"
  "namespace cbp::action {\n"
  "extern const char* const kClusterSchemaJson;\n"
  "extern const char* const kObjectMetaSchemaJson;\n"
  "const char* const kClusterSchemaJson = R\"cbpschema(${CLUSTER_TEXT})cbpschema\";\n"
  "const char* const kObjectMetaSchemaJson = R\"cbpschema(${META_TEXT})cbpschema\";\n"
  "}  // namespace cbp::action\n")
