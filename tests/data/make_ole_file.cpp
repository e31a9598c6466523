// Writes a small OLE2 compound file for the extraction tests:
//   make_ole_file OUT NAME...
// Each NAME becomes a stream directly under the root holding a few bytes;
// a NAME ending in "/" becomes an empty storage instead.
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-stdio.h>
#include <gsf/gsf-utils.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_ole_file OUT NAME...\n");
    return 2;
  }
  GError* error = nullptr;
  GsfOutput* sink = gsf_output_stdio_new(argv[1], &error);
  if (!sink) {
    std::fprintf(stderr, "make_ole_file: %s\n", error ? error->message : "cannot create");
    return 1;
  }
  GsfOutfile* root = gsf_outfile_msole_new(sink);
  g_object_unref(sink);
  for (int i = 2; i < argc; ++i) {
    std::string name = argv[i];
    const bool storage = !name.empty() && name.back() == '/';
    if (storage) name.pop_back();
    GsfOutput* child = gsf_outfile_new_child(root, name.c_str(), storage ? TRUE : FALSE);
    if (!storage) {
      const char content[] = "fixture stream";
      gsf_output_write(child, std::strlen(content), reinterpret_cast<const guint8*>(content));
    }
    gsf_output_close(child);
    g_object_unref(child);
  }
  gsf_output_close(GSF_OUTPUT(root));
  g_object_unref(root);
  return 0;
}
