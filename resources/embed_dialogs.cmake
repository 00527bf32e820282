# Writes OUTPUT: a source file that holds every dialog template of DIR, by the
# number its file is named after.
file(GLOB files "${DIR}/*.json")
list(SORT files)
set(body "#include \"resources/dialog_templates.h\"\n\nnamespace resources {\n\nnamespace {\n\nstruct Entry {\n    int id;\n    const char* text;\n};\n\nconst Entry kTemplates[] = {\n")
foreach(f ${files})
  get_filename_component(name "${f}" NAME_WE)
  file(READ "${f}" text)
  string(APPEND body "    {${name}, R\"cabraflux_json(${text})cabraflux_json\"},\n")
endforeach()
string(APPEND body "};\n\n}  // namespace\n\nconst char* FindDialogTemplateText(int id) {\n    for (const Entry& e : kTemplates)\n        if (e.id == id) return e.text;\n    return nullptr;\n}\n\n}  // namespace resources\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.tmp" "${OUTPUT}")
