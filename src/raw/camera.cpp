/*
 * Identifies the Canon model and sample bit depth of a file, then fills in the colour matrix for
 * that model. ask_camera_model hands a query to the exiftool pool, and its ticket goes later to
 * camera_model_reply, which turns the listing into an id and a bit depth. apply_camera_matrix
 * takes that id through two constant tables, from id to name and from name to coefficients. Failed
 * identification falls back to a default model, while a failed table lookup is reported and
 * returned as false.
 */
#include "raw/camera.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/exiftool.h"
#include "platform/process.h"
#include "raw/bit_depth.h"

namespace lumaweld {

// Keyed by the low 12 bits of the model id, the form camera_model_reply produces. Each name is the
// key into CAMERA_MATRICES and must match it to the letter, capitals included ("EOS-1DS" but
// "EOS-1Ds Mark II"). Keep the array size equal to the number of rows: a surplus element would be
// zero-filled and match id 0.
const std::array<CameraModelEntry, 34> CAMERA_MODELS = {{
    {0x168, "EOS 10D"},   {0x001, "EOS-1D"},
    {0x175, "EOS 20D"},   {0x174, "EOS-1D Mark II"},
    {0x234, "EOS 30D"},   {0x232, "EOS-1D Mark II N"},
    {0x190, "EOS 40D"},   {0x169, "EOS-1D Mark III"},
    {0x261, "EOS 50D"},   {0x281, "EOS-1D Mark IV"},
    {0x287, "EOS 60D"},   {0x167, "EOS-1DS"},
    {0x170, "EOS 300D"},  {0x188, "EOS-1Ds Mark II"},
    {0x176, "EOS 450D"},  {0x215, "EOS-1Ds Mark III"},
    {0x189, "EOS 350D"},  {0x324, "EOS-1D C"},
    {0x236, "EOS 400D"},  {0x269, "EOS-1D X"},
    {0x252, "EOS 500D"},  {0x213, "EOS 5D"},
    {0x270, "EOS 550D"},  {0x218, "EOS 5D Mark II"},
    {0x286, "EOS 600D"},  {0x285, "EOS 5D Mark III"},
    {0x301, "EOS 650D"},  {0x302, "EOS 6D"},
    {0x326, "EOS 700D"},  {0x250, "EOS 7D"},
    {0x254, "EOS 1000D"}, {0x288, "EOS 1100D"},
    {0x346, "EOS 100D"},  {0x331, "EOS M"},
}};

// Rows are found by comparing whole names, so their order is free and "EOS 5D" does not catch "EOS
// 5D Mark II". A name may have at most 19 characters, leaving room for the terminating NUL that
// strcmp needs.
const std::array<CameraMatrixEntry, 35> CAMERA_MATRICES = {{
    {"EOS 5D Mark III", {6722, -635, -963, -4287, 12460, 2028, -908, 2162, 5668}},
    {"EOS 5D Mark II", {4716, 603, -830, -7798, 15474, 2480, -1496, 1937, 6651}},
    {"EOS 5D", {6347, -479, -972, -8297, 15954, 2480, -1968, 2131, 7649}},
    {"EOS 6D", {7034, -804, -1014, -4420, 12564, 2058, -851, 1994, 5758}},
    {"EOS 7D", {6844, -996, -856, -3876, 11761, 2396, -593, 1772, 6198}},
    {"EOS 10D", {8197, -2000, -1118, -6714, 14335, 2592, -2536, 3178, 8266}},
    {"EOS 20Da", {14155, -5065, -1382, -6550, 14633, 2039, -1623, 1824, 6561}},
    {"EOS 20D", {6599, -537, -891, -8071, 15783, 2424, -1983, 2234, 7462}},
    {"EOS 30D", {6257, -303, -1000, -7880, 15621, 2396, -1714, 1904, 7046}},
    {"EOS 40D", {6071, -747, -856, -7653, 15365, 2441, -2025, 2553, 7315}},
    {"EOS 50D", {4920, 616, -593, -6493, 13964, 2784, -1774, 3178, 7005}},
    {"EOS 60D", {6719, -994, -925, -4408, 12426, 2211, -887, 2129, 6051}},
    {"EOS 100D", {6602, -841, -939, -4472, 12458, 2247, -975, 2039, 6148}},
    {"EOS 300D", {8197, -2000, -1118, -6714, 14335, 2592, -2536, 3178, 8266}},
    {"EOS 350D", {6018, -617, -965, -8645, 15881, 2975, -1530, 1719, 7642}},
    {"EOS 400D", {7054, -1501, -990, -8156, 15544, 2812, -1278, 1414, 7796}},
    {"EOS 450D", {5784, -262, -821, -7539, 15064, 2672, -1982, 2681, 7427}},
    {"EOS 500D", {4763, 712, -646, -6821, 14399, 2640, -1921, 3276, 6561}},
    {"EOS 550D", {6941, -1164, -857, -3825, 11597, 2534, -416, 1540, 6039}},
    {"EOS 600D", {6461, -907, -882, -4300, 12184, 2378, -819, 1944, 5931}},
    {"EOS 650D", {6602, -841, -939, -4472, 12458, 2247, -975, 2039, 6148}},
    {"EOS 700D", {6602, -841, -939, -4472, 12458, 2247, -975, 2039, 6148}},
    {"EOS 1000D", {6771, -1139, -977, -7818, 15123, 2928, -1244, 1437, 7533}},
    {"EOS 1100D", {6444, -904, -893, -4563, 12308, 2535, -903, 2016, 6728}},
    {"EOS M", {6602, -841, -939, -4472, 12458, 2247, -975, 2039, 6148}},
    {"EOS-1Ds Mark III", {5859, -211, -930, -8255, 16017, 2353, -1732, 1887, 7448}},
    {"EOS-1Ds Mark II", {6517, -602, -867, -8180, 15926, 2378, -1618, 1771, 7633}},
    {"EOS-1D Mark IV", {6014, -220, -795, -4109, 12014, 2361, -561, 1824, 5787}},
    {"EOS-1D Mark III", {6291, -540, -976, -8350, 16145, 2311, -1714, 1858, 7326}},
    {"EOS-1D Mark II N", {6240, -466, -822, -8180, 15825, 2500, -1801, 1938, 8042}},
    {"EOS-1D Mark II", {6264, -582, -724, -8312, 15948, 2504, -1744, 1919, 8664}},
    {"EOS-1DS", {4374, 3631, -1743, -7520, 15212, 2472, -2892, 3632, 8161}},
    {"EOS-1D C", {6847, -614, -1014, -4669, 12737, 2139, -1197, 2488, 6846}},
    {"EOS-1D X", {6847, -614, -1014, -4669, 12737, 2139, -1197, 2488, 6846}},
    {"EOS-1D", {6806, -179, -1020, -8097, 16415, 1687, -3267, 4236, 7690}},
}};

bool parse_model_id(const std::string& text, unsigned& id) {
  // strtoul follows the same rules as "%u" (an out-of-range value saturates instead of
  // being undefined); it stops at an embedded NUL like sscanf would.
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(start, &end, 10);
  // No digits were consumed, as with empty text or a model name; id keeps the caller's value. Text
  // after the digits is ignored, so "645 x" gives 645.
  if (end == start) return false;
  id = static_cast<unsigned>(value);
  return true;
}

// Without -n exiftool would print the model's name instead of its number, and parse_model_id would
// find no leading digits. A file that is not ok sends no command and yields a default ticket.
ExifToolPool::Ticket ask_camera_model(ExifToolPool& exiftool, const ExifToolPath& file) {
  // One command for the model id and, in every directory of a DNG, what tells the raw
  // image's bit depth. -a: each directory's value, -G1: named by its directory, -n: as stored.
  return file.ok() ? exiftool.submit({"-args", "-a", "-G1", "-n", "-CanonModelID", "-PhotometricInterpretation",
                                      "-BitsPerSample", "-WhiteLevel", file.name()})
                   : ExifToolPool::Ticket{};
}

// Pass the same file as in the query, since its name is used to translate exiftool's messages.
CameraIdentity camera_model_reply(Report& report, const ExifToolPool::Ticket& query, const ExifToolPath& file) {
  CameraIdentity identity;
  const ExifTool::Reply reply = ExifToolPool::collect(query);
  // Its diagnostics (a file it cannot read, say) are passed on under the user's name.
  if (!reply.err.empty()) report.eprintf("%s", file.to_user(reply.err).c_str());
  if (reply.timed_out) report.printf("**WARNING** %s\n", time_limit_message("exiftool").c_str());
  // An exiftool that did not start gives an empty list, so the model and the bit depth both take
  // their defaults. A timeout alone does not discard output that did arrive.
  const std::vector<ExifTag> tags = reply.started ? parse_exiftool_args(reply.out) : std::vector<ExifTag>{};
  const ExifTag* model = nullptr;
  // With -a the tag may be listed more than once; the first one counts. The pointer stays valid
  // because tags is not changed afterwards.
  for (const ExifTag& t : tags)
    if (t.name == "CanonModelID") {
      model = &t;
      break;
    }
  unsigned parsed = 0;
  if (model && parse_model_id(model->value, parsed)) {
    identity.model_id = parsed;
  } else {
    report.printf(
        "**WARNING** could not identify the camera (exiftool problem). Assuming it's a 5D Mark III\n");
  }
  // Reduces the id to the table's key: 2147484293 is 0x80000285, which becomes 0x285, the EOS 5D
  // Mark III. The default 645 passes through unchanged.
  identity.model_id &= 0xfffu;
  // Independent of the model lookup, so a bit depth that was found is kept even when the camera is
  // assumed.
  identity.raw_bits = raw_bits_from_tags(tags);
  return identity;
}

bool apply_camera_matrix(Report& report, unsigned model_id, RawDescriptor& raw) {
  const CameraModelEntry* model = nullptr;
  for (const CameraModelEntry& entry : CAMERA_MODELS) {
    if (entry.model_id == model_id) {
      model = &entry;
      break;
    }
  }
  // The descriptor's matrix is left untouched on both failure paths.
  if (!model) {
    report.printf("No camera model found with id 0x%x\n", model_id);
    return false;
  }
  report.printf("Camera          : Canon %s\n", model->model_name);
  for (const CameraMatrixEntry& entry : CAMERA_MATRICES) {
    if (std::strcmp(entry.model_name, model->model_name) == 0) {
      // The table's integers become exact fractions: 6722 is stored as 6722/10000, that is 0.6722.
      // Entries 0 to 2 are the first row.
      for (int k = 0; k < 9; ++k) raw.color_matrix[k] = SRational{entry.coefficients[k], 10000};
      return true;
    }
  }
  report.printf("No table found for camera model: %s\n", model->model_name);
  return false;
}

}  // namespace lumaweld
