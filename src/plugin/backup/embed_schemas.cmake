# Writes the schema files into a C++ source as raw string literals.
file(READ ${CLUSTER_V1BETA1} V1BETA1_TEXT)
file(READ ${CLUSTER_V1BETA2} V1BETA2_TEXT)
file(READ ${META} META_TEXT)
file(WRITE ${OUT} "// Generated from the schema files; do not edit.\n"
  "namespace cbp::backup {\n"
  "extern const char* const kClusterV1beta1SchemaJson;\n"
  "extern const char* const kClusterV1beta2SchemaJson;\n"
  "extern const char* const kObjectMetaSchemaJson;\n"
  "const char* const kClusterV1beta1SchemaJson = R\"cbpschema(${V1BETA1_TEXT})cbpschema\";\n"
  "const char* const kClusterV1beta2SchemaJson = R\"cbpschema(${V1BETA2_TEXT})cbpschema\";\n"
  "const char* const kObjectMetaSchemaJson = R\"cbpschema(${META_TEXT})cbpschema\";\n"
  "}  // namespace cbp::backup\n")
