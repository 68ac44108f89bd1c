/*
 * Turns the settings between JSON and typed records, repairs and migrates what it loads, writes it
 * back to disk, and holds the shared application state. Loading runs from raw bytes through the
 * field tables to a Settings record, then through repairs and either normalisation or migration
 * from version 0. Saving takes a copy under the settings mutex, encodes it and hands it to
 * write_json, which swaps in a finished temporary file. Decoders leave their output untouched on
 * error, and functions that return a string use the empty string for success.
 */
#include "app/state.hpp"

#include "app/account.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "engine/util.hpp"
#include "platform/files.hpp"

namespace state {

namespace {
// One lock per target path, so two saves of one file never share the
// temporary sibling at the same time.
std::mutex& write_lock_for(const std::filesystem::path& path) {
  // Guards only the lookup in the map. The reference returned stays valid after this guard is
  // released, because each mutex sits in its own heap block and entries are never erased.
  static std::mutex table_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard guard(table_lock);
  // The key is absolute and normalised, so "cfg/./settings.json" and "cfg/settings.json" share one
  // lock. The normalisation is purely lexical: two links to one file get separate locks.
  auto& slot = locks[std::filesystem::absolute(path).lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}
}  // namespace

// Returns an empty string on success, otherwise a message. A reader of the path normally sees the
// old content or the new, since the new text is completed in a sibling file before it takes the
// target's place.
std::string write_json(const std::filesystem::path& path, const nlohmann::ordered_json& value) {
  if (path.has_parent_path()) files::create_folders(path.parent_path());
  std::string text;
  try {
    // Encoding comes before any file is opened, so a value that cannot be encoded leaves the
    // existing target as it was and the exception becomes the returned message.
    text = strict_json::write_pretty(value);
  } catch (const std::exception& e) {
    return std::string("cannot write ") + files::path_text(path) + ": " + e.what();
  }
  // Held until return, so it covers the temporary file, the replacement and the direct write below
  // as one unit for this path.
  std::lock_guard guard(write_lock_for(path));
  const auto temporary = files::with_extension(path, "json.tmp");
  // If the temporary cannot be written in full, it is removed and the target has not been touched
  // yet.
  if (std::string error = files::write_all(temporary, text, true); !error.empty()) {
    files::remove_file(temporary);
    return error;
  }
  if (files::replace(temporary, path).empty()) return "";
  files::remove_file(temporary);
  // Reached when the replacement was refused. This writes over the target in place, so a failure
  // here can leave it incomplete; the error returned is that of this write, not of the
  // replacement.
  return files::write_all(path, text, true);
}

// Gives nullopt alike for a file that cannot be read, one over kMaxTextBytes and one that is not
// UTF-8; the reason held in error is dropped, so callers cannot tell these apart.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  files::ReadError error = files::ReadError::None;
  auto bytes = files::read_all(path, error, strict_json::kMaxTextBytes);
  if (!bytes || !files::is_utf8(*bytes)) return std::nullopt;
  return bytes;
}

}  // namespace state

// ---------------------------------------------------------------------------
// Settings record

namespace state {

namespace sj = strict_json;

namespace {

using config::read_optional_box;
using config::read_optional_layout_ref;

// Fills a scratch record and moves it into out only when the whole object decoded, so a failure
// halfway never leaves out partly filled. The other record readers here follow the same pattern,
// where nullopt means success.
sj::Decoded read_chat(const sj::Value& v, ChatScene& out) {
  static const sj::Field<ChatScene> fields[] = {
      {"look", [](const sj::Value& x, ChatScene& r) { return sj::read_string(x, r.look); }},
      {"sample_clip", [](const sj::Value& x, ChatScene& r) { return sj::read_string(x, r.sample_clip); }},
  };
  ChatScene scratch;
  if (auto error = sj::read_record<ChatScene>(v, "struct ChatScene", fields, scratch)) return error;
  out = std::move(scratch);
  return std::nullopt;
}

// Decodes the types only. A split_fraction of 0.9 is accepted as it stands and is brought down to
// 0.65 later by Settings::normalize; an unknown look is likewise accepted here and replaced there.
sj::Decoded read_facecam(const sj::Value& v, FacecamScene& out) {
  static const sj::Field<FacecamScene> fields[] = {
      {"look", [](const sj::Value& x, FacecamScene& r) { return sj::read_string(x, r.look); }},
      {"split_fraction", [](const sj::Value& x, FacecamScene& r) { return sj::read_f64(x, r.split_fraction); }},
      {"cam_box", [](const sj::Value& x, FacecamScene& r) { return read_optional_box(x, r.cam_box); }},
      {"game_box", [](const sj::Value& x, FacecamScene& r) { return read_optional_box(x, r.game_box); }},
      {"frame_ref", [](const sj::Value& x, FacecamScene& r) { return read_optional_layout_ref(x, r.frame_ref); }},
      {"sample_clip", [](const sj::Value& x, FacecamScene& r) { return sj::read_string(x, r.sample_clip); }},
  };
  FacecamScene scratch;
  if (auto error = sj::read_record<FacecamScene>(v, "struct FacecamScene", fields, scratch)) return error;
  out = std::move(scratch);
  return std::nullopt;
}

sj::Decoded read_game(const sj::Value& v, GameScene& out) {
  static const sj::Field<GameScene> fields[] = {
      {"solo_box", [](const sj::Value& x, GameScene& r) { return read_optional_box(x, r.solo_box); }},
      {"solo_ref", [](const sj::Value& x, GameScene& r) { return read_optional_layout_ref(x, r.solo_ref); }},
      {"sample_clip", [](const sj::Value& x, GameScene& r) { return sj::read_string(x, r.sample_clip); }},
  };
  GameScene scratch;
  if (auto error = sj::read_record<GameScene>(v, "struct GameScene", fields, scratch)) return error;
  out = std::move(scratch);
  return std::nullopt;
}

// An error from a nested reader is passed up, so one malformed box inside a scene fails the whole
// Scenes record, and through read_settings the whole settings text.
sj::Decoded read_scenes(const sj::Value& v, Scenes& out) {
  static const sj::Field<Scenes> fields[] = {
      {"no_cam", [](const sj::Value& x, Scenes& r) { return sj::read_bool(x, r.no_cam); }},
      {"chat", [](const sj::Value& x, Scenes& r) { return read_chat(x, r.chat); }},
      {"facecam", [](const sj::Value& x, Scenes& r) { return read_facecam(x, r.facecam); }},
      {"game", [](const sj::Value& x, Scenes& r) { return read_game(x, r.game); }},
  };
  Scenes scratch;
  if (auto error = sj::read_record<Scenes>(v, "struct Scenes", fields, scratch)) return error;
  out = std::move(scratch);
  return std::nullopt;
}

// The keys must match the tables in the readers above, or a saved value would not be found on the
// next load. ordered_json keeps insertion order, so the order of these statements is the order of
// keys in the file.
nlohmann::ordered_json scenes_json(const Scenes& s) {
  using config::box_json;
  using config::layout_ref_json;
  nlohmann::ordered_json chat;
  chat["look"] = s.chat.look;
  chat["sample_clip"] = s.chat.sample_clip;
  nlohmann::ordered_json facecam;
  facecam["look"] = s.facecam.look;
  facecam["split_fraction"] = sj::real(s.facecam.split_fraction);
  facecam["cam_box"] = box_json(s.facecam.cam_box);
  facecam["game_box"] = box_json(s.facecam.game_box);
  facecam["frame_ref"] = layout_ref_json(s.facecam.frame_ref);
  facecam["sample_clip"] = s.facecam.sample_clip;
  nlohmann::ordered_json game;
  game["solo_box"] = box_json(s.game.solo_box);
  game["solo_ref"] = layout_ref_json(s.game.solo_ref);
  game["sample_clip"] = s.game.sample_clip;
  nlohmann::ordered_json j;
  j["no_cam"] = s.no_cam;
  j["chat"] = std::move(chat);
  j["facecam"] = std::move(facecam);
  j["game"] = std::move(game);
  return j;
}

// A record read from file text or a page value starts here: every default,
// except that a missing `version` means the first format.
Settings undecoded() {
  Settings s;
  // load_settings tests for 0 to decide on migration, so a file without the key goes through
  // migrate_v0 and comes out as version 1.
  s.version = 0;
  return s;
}

}  // namespace

// Accepts any string for the font and colours. Whether they are usable is decided afterwards, by
// caption_style_error, which reports, or repair_caption_style, which substitutes defaults.
sj::Decoded read_caption_style(const sj::Value& v, CaptionStyle& out) {
  static const sj::Field<CaptionStyle> fields[] = {
      {"font", [](const sj::Value& x, CaptionStyle& r) { return sj::read_string(x, r.font); }},
      {"size", [](const sj::Value& x, CaptionStyle& r) { return sj::read_u32(x, r.size); }},
      {"color", [](const sj::Value& x, CaptionStyle& r) { return sj::read_string(x, r.color); }},
      {"highlight", [](const sj::Value& x, CaptionStyle& r) { return sj::read_string(x, r.highlight); }},
      {"outline", [](const sj::Value& x, CaptionStyle& r) { return sj::read_string(x, r.outline); }},
      {"uppercase", [](const sj::Value& x, CaptionStyle& r) { return sj::read_bool(x, r.uppercase); }},
      {"position", [](const sj::Value& x, CaptionStyle& r) { return sj::read_string(x, r.position); }},
      {"words", [](const sj::Value& x, CaptionStyle& r) { return sj::read_usize(x, r.words); }},
  };
  CaptionStyle scratch;
  if (auto error = sj::read_record<CaptionStyle>(v, "struct CaptionStyle", fields, scratch)) return error;
  out = std::move(scratch);
  return std::nullopt;
}

nlohmann::ordered_json caption_style_json(const CaptionStyle& c) {
  nlohmann::ordered_json j;
  j["font"] = c.font;
  j["size"] = c.size;
  j["color"] = c.color;
  j["highlight"] = c.highlight;
  j["outline"] = c.outline;
  j["uppercase"] = c.uppercase;
  j["position"] = c.position;
  j["words"] = c.words;
  return j;
}

// The flat keys such as split_fraction, cam_box and solo_box are read alongside scenes because
// migrate_v0 builds the scenes of a version 0 file from them.
sj::Decoded read_settings(const sj::Value& v, Settings& out) {
  static const sj::Field<Settings> fields[] = {
      {"replay_folder", [](const sj::Value& x, Settings& r) { return sj::read_string(x, r.replay_folder); }},
      {"sample_clip", [](const sj::Value& x, Settings& r) { return sj::read_string(x, r.sample_clip); }},
      {"onboarded", [](const sj::Value& x, Settings& r) { return sj::read_bool(x, r.onboarded); }},
      {"skipped_guides", [](const sj::Value& x, Settings& r) { return sj::read_string_list(x, r.skipped_guides); }},
      {"version", [](const sj::Value& x, Settings& r) { return sj::read_u32(x, r.version); }},
      {"scenes", [](const sj::Value& x, Settings& r) { return read_scenes(x, r.scenes); }},
      {"preset", [](const sj::Value& x, Settings& r) { return sj::read_string(x, r.preset); }},
      {"variants", [](const sj::Value& x, Settings& r) { return sj::read_usize(x, r.variants); }},
      {"split_fraction", [](const sj::Value& x, Settings& r) { return sj::read_f64(x, r.split_fraction); }},
      {"body_mode", [](const sj::Value& x, Settings& r) { return sj::read_string(x, r.body_mode); }},
      {"auto_start", [](const sj::Value& x, Settings& r) { return sj::read_bool(x, r.auto_start); }},
      {"include_subfolders", [](const sj::Value& x, Settings& r) { return sj::read_bool(x, r.include_subfolders); }},
      {"portal_url", [](const sj::Value& x, Settings& r) { return sj::read_string(x, r.portal_url); }},
      {"cam_box", [](const sj::Value& x, Settings& r) { return read_optional_box(x, r.cam_box); }},
      {"game_box", [](const sj::Value& x, Settings& r) { return read_optional_box(x, r.game_box); }},
      {"solo_box", [](const sj::Value& x, Settings& r) { return read_optional_box(x, r.solo_box); }},
      {"frame_ref", [](const sj::Value& x, Settings& r) { return read_optional_layout_ref(x, r.frame_ref); }},
      {"solo_ref", [](const sj::Value& x, Settings& r) { return read_optional_layout_ref(x, r.solo_ref); }},
      {"captions", [](const sj::Value& x, Settings& r) { return read_caption_style(x, r.captions); }},
  };
  // The scratch record replaces out entirely, so the version 0 starting point has to be set here
  // as well as in the callers; a plain Settings would lose the mark of a missing version.
  Settings scratch = undecoded();
  if (auto error = sj::read_record<Settings>(v, "struct Settings", fields, scratch)) return error;
  out = std::move(scratch);
  return std::nullopt;
}

// Decodes without repairing, normalising or migrating; load_settings does those steps itself, and
// any other caller has to ask for them.
result::Result<Settings> Settings::from_json(std::string_view text) {
  return sj::decode_text<Settings>(text, read_settings, undecoded());
}

result::Result<Settings> Settings::from_value(const sj::Value& value) {
  return sj::decode_value<Settings>(value, read_settings, undecoded());
}

// Writes the flat fields as well as the scenes, so values that migrate_v0 leaves in place survive
// later saves. A new field needs an entry both here and in read_settings.
nlohmann::ordered_json Settings::to_json() const {
  using config::box_json;
  using config::layout_ref_json;
  nlohmann::ordered_json j;
  j["replay_folder"] = replay_folder;
  j["sample_clip"] = sample_clip;
  j["onboarded"] = onboarded;
  j["skipped_guides"] = skipped_guides;
  j["version"] = version;
  j["scenes"] = scenes_json(scenes);
  j["preset"] = preset;
  j["variants"] = variants;
  j["split_fraction"] = sj::real(split_fraction);
  j["body_mode"] = body_mode;
  j["auto_start"] = auto_start;
  j["include_subfolders"] = include_subfolders;
  j["portal_url"] = portal_url;
  j["cam_box"] = box_json(cam_box);
  j["game_box"] = box_json(game_box);
  j["solo_box"] = box_json(solo_box);
  j["frame_ref"] = layout_ref_json(frame_ref);
  j["solo_ref"] = layout_ref_json(solo_ref);
  j["captions"] = caption_style_json(captions);
  return j;
}

// Unlike write_json, neither this nor pretty catches an exception from the encoder; it reaches the
// caller.
std::string Settings::serialize() const { return sj::write_compact(to_json()); }
std::string Settings::pretty() const { return sj::write_pretty(to_json()); }

namespace {
// Limits a positive share to the range 0.2 to 0.65: 0.1 gives 0.2, 0.5 stays, and 0.9 gives 0.65.
// The fallback value is returned as configured, without passing through these limits.
double clamp_split(double x) {
  // Not above 0 (NaN included) falls back to the layout default.
  if (!(x > 0)) return config::LayoutCfg{}.split_cam_fraction;
  return std::min(std::max(x, 0.2), 0.65);
}
}  // namespace

// Brings the scene fields back to values from a fixed set or range. Matching is exact, so "Band"
// becomes "auto". The flat split_fraction and preset are left alone.
void Settings::normalize() {
  const std::string& chat = scenes.chat.look;
  if (chat != "auto" && chat != "band" && chat != "full_bleed") scenes.chat.look = "auto";
  const std::string& face = scenes.facecam.look;
  if (face != "gameplay" && face != "split_fill" && face != "split_dark" && face != "split_wide") {
    scenes.facecam.look = "split_fill";
  }
  scenes.facecam.split_fraction = clamp_split(scenes.facecam.split_fraction);
}

namespace {

// The settings' paths and names, by key path.
std::vector<std::pair<const char*, std::string*>> paths_and_names(Settings& s) {
  // Both users of this list depend on it: control_field reports the first match in this order, and
  // drop_control_fields pairs two lists by index. The pointers lead into s, so they must not
  // outlive it.
  return {{"replay_folder", &s.replay_folder},
          {"sample_clip", &s.sample_clip},
          {"scenes.chat.sample_clip", &s.scenes.chat.sample_clip},
          {"scenes.facecam.sample_clip", &s.scenes.facecam.sample_clip},
          {"scenes.game.sample_clip", &s.scenes.game.sample_clip},
          {"captions.font", &s.captions.font}};
}

}  // namespace

// Returns the key path of the first listed text that holds a control character, or nullopt if none
// does. It changes nothing, in contrast to drop_control_fields.
std::optional<std::string> Settings::control_field() const {
  // Only read through the pointers.
  for (const auto& [key, text] : paths_and_names(const_cast<Settings&>(*this))) {
    if (files::has_control(*text)) return std::string(key);
  }
  return std::nullopt;
}

// Resets each affected text to its default and returns the key paths, so a bad
// scenes.game.sample_clip is replaced and reported under that name while the other texts keep
// their values.
std::vector<std::string> Settings::drop_control_fields() {
  Settings defaults;
  // These pointers lead into defaults, which therefore has to stay alive until the loop has
  // finished.
  const auto default_texts = paths_and_names(defaults);
  const auto texts = paths_and_names(*this);
  std::vector<std::string> dropped;
  // One index serves both lists, because paths_and_names returns the same keys in the same order
  // for every Settings.
  for (size_t i = 0; i < texts.size(); ++i) {
    if (!files::has_control(*texts[i].second)) continue;
    *texts[i].second = *default_texts[i].second;
    dropped.emplace_back(texts[i].first);
  }
  return dropped;
}

// ---------------------------------------------------------------------------
// Settings file

Settings migrate_v0(Settings s) {
  // Clamped here because load_settings returns a migrated record without calling normalize on it.
  const double split = clamp_split(s.split_fraction);
  // Starts from default scenes, so whatever the version 0 record held under scenes is discarded
  // and only the flat fields count.
  Scenes scenes;
  // A "gameplay" preset with a split of 0.5 gives no_cam true, the facecam look "gameplay" with
  // 0.5, and the solo box and reference moved to the game scene. The camera and game boxes stay
  // only in the flat fields.
  if (s.preset == "gameplay") {
    scenes.no_cam = true;
    scenes.facecam.look = "gameplay";
    scenes.facecam.split_fraction = split;
    scenes.game.solo_box = s.solo_box;
    scenes.game.solo_ref = s.solo_ref;
  } else if (s.preset == "full_bleed") {
    scenes.chat.look = "full_bleed";
  } else {
    // Any preset not recognised above, an empty one included, ends up as "split_fill", so the look
    // is one that normalize accepts.
    scenes.facecam.look = (s.preset == "split_dark" || s.preset == "split_wide") ? s.preset : "split_fill";
    scenes.facecam.split_fraction = split;
    scenes.facecam.cam_box = s.cam_box;
    scenes.facecam.game_box = s.game_box;
    scenes.facecam.frame_ref = s.frame_ref;
  }
  s.scenes = std::move(scenes);
  // Marks the record as converted; without it, the saved file would be migrated again at the next
  // start and scene edits made since would be lost.
  s.version = 1;
  return s;
}

// Moves the file instead of reading it. If the move fails, the file stays where it is and the
// failure is only printed, so the caller carries on with defaults either way.
void set_aside_oversized(const std::filesystem::path& path, const std::filesystem::path& aside) {
  const std::string moved = files::replace(path, aside);
  // The strings built inside this call live until the full expression ends, so the pointers from
  // c_str() remain valid while fprintf runs.
  std::fprintf(stderr, "quillmoor: %s is larger than %zu bytes: %s; starting without it\n",
               files::path_text(path).c_str(), strict_json::kMaxTextBytes,
               moved.empty() ? ("kept aside as " + files::path_text(aside.filename())).c_str()
                             : ("could not be kept aside: " + moved).c_str());
}

namespace {

// The caption colours of the style with their defaults and what to call
// them.
struct StyleColour {
  // A pointer to member, so one table serves any CaptionStyle: the check and the repair apply it
  // to the style in hand, and the repair also to a default one.
  std::string CaptionStyle::*field;
  const char* name;
};
constexpr StyleColour kStyleColours[] = {
    {&CaptionStyle::color, "text colour"},
    {&CaptionStyle::highlight, "highlight colour"},
    {&CaptionStyle::outline, "outline colour"},
};

}  // namespace

// Returns a message for the first problem found, the font before the colours, or an empty string.
// The tests are the same ones repair_caption_style uses.
std::string caption_style_error(const CaptionStyle& style) {
  if (std::string error = config::font_name_error(style.font); !error.empty()) return error;
  for (const StyleColour& colour : kStyleColours) {
    // The member access binds tighter than the pointer-to-member operator, so this reads
    // style.*(colour.field).
    if (!config::is_hex_colour(style.*colour.field)) {
      return std::string("The caption ") + colour.name + " is not a colour (six hexadecimal digits, like FFD400).";
    }
  }
  return "";
}

// Repairs each field separately and returns one notice per replacement. With a highlight of
// "yellow" only the highlight falls back to its default; a valid font and the other valid colours
// are kept.
std::vector<std::string> repair_caption_style(CaptionStyle& style) {
  const CaptionStyle defaults;
  std::vector<std::string> notices;
  if (!config::font_name_error(style.font).empty()) {
    notices.push_back("captions.font is not a usable font name; using \"" + defaults.font + "\"");
    style.font = defaults.font;
  }
  for (const StyleColour& colour : kStyleColours) {
    // A reference into style, so the assignment at the end of the loop body changes the caller's
    // record.
    std::string& value = style.*colour.field;
    if (config::is_hex_colour(value)) continue;
    notices.push_back(std::string("the caption ") + colour.name + " is not six hexadecimal digits; using \"" +
                      defaults.*colour.field + "\"");
    value = defaults.*colour.field;
  }
  return notices;
}

// Always produces a Settings: a file that is absent, unreadable, oversized or malformed yields
// defaults. Problems with single fields are repaired instead, so the rest of the file is kept.
Settings load_settings(const std::filesystem::path& config_dir) {
  const auto path = config_dir / "settings.json";
  std::error_code ec;
  // The overload taking an error code does not throw; a missing path simply counts as not a
  // directory and is dealt with by the read below.
  if (std::filesystem::is_directory(path, ec)) return Settings{};
  files::ReadError error = files::ReadError::None;
  auto bytes = files::read_all(path, error, strict_json::kMaxTextBytes);
  if (error == files::ReadError::TooLarge) {
    // Far more than any settings could hold: broken like a file that does
    // not parse, but moved aside rather than copied, as reading it whole is
    // what must not happen.
    set_aside_oversized(path, config_dir / "settings.bad.json");
    return Settings{};
  }
  // Any other read failure, a missing file among them, gives defaults without keeping a copy, as
  // there are no bytes to keep.
  if (!bytes) return Settings{};
  auto parsed = Settings::from_json(*bytes);
  if (!parsed) {
    // Keeps the rejected text under another name, since the next save replaces settings.json with
    // the defaults plus any changes. The original stays in place until then.
    files::write_all(config_dir / "settings.bad.json", *bytes);
    return Settings{};
  }
  Settings settings = std::move(parsed).value();
  // The repairs change the record in memory. For a file already at a non-zero version they reach
  // the disk only with a later save; for version 0 they go into the migrated file written below.
  for (const std::string& key : settings.drop_control_fields()) {
    std::fprintf(stderr, "quillmoor: settings.json: %s holds a control character; using its default\n", key.c_str());
  }
  for (const std::string& notice : repair_caption_style(settings.captions)) {
    std::fprintf(stderr, "quillmoor: settings.json: %s\n", notice.c_str());
  }
  // Every non-zero version takes this route, so a file marked 7 is normalised and keeps its 7.
  if (settings.version != 0) {
    settings.normalize();
    return settings;
  }
  Settings migrated = migrate_v0(std::move(settings));
  const auto kept = config_dir / "settings.v0.json";
  // symlink_status looks at the entry itself without following it, so even a link with no target
  // counts as present and is not written through. The copy has to be made before write_json
  // replaces the original.
  if (!std::filesystem::exists(std::filesystem::symlink_status(kept, ec))) {
    files::write_all(kept, *bytes);  // written once, never replaced
  }
  // A failed save leaves version 0 in the file: the next start migrates again.
  (void)write_json(path, migrated.to_json());
  return migrated;
}

// ---------------------------------------------------------------------------
// Portal base address

const std::string_view DEFAULT_PORTAL = QUILLMOOR_DEFAULT_PORTAL;

std::string out_dir(const std::filesystem::path& root) { return files::path_text(root / "out"); }

std::string portal_base(const Settings& settings) {
  std::string_view url = util::trim(settings.portal_url);
  while (url.ends_with('/')) url.remove_suffix(1);
  if (url.size() > 7 && url.starts_with("https://") && account::url_allowed(url, true)) return std::string(url);
  return std::string(DEFAULT_PORTAL);
}

// Takes settings_mutex itself; code that already holds it can call the Settings overload instead.
std::string portal_base(AppState& state) {
  std::lock_guard lock(state.settings_mutex);
  return portal_base(state.settings);
}

// ---------------------------------------------------------------------------
// Application state

AppState::AppState(std::filesystem::path root, std::filesystem::path resources, std::filesystem::path config_dir,
                   bool installed)
    : resources(std::move(resources)),
      config_dir(std::move(config_dir)),
      installed(installed),
      settings(load_settings(this->config_dir)),
      jobs(std::make_shared<jobs::JobState>()),
      setup(std::make_shared<setup::SetupProgress>()),
      setup_cancelled(std::make_shared<std::atomic<bool>>(false)),
      preview(std::make_shared<progress::PreviewProgress>()),
      root_(std::move(root)) {}

// Returns a copy made under the shared lock, so readers do not block each other and the result
// stays usable after set_root changes the folder.
std::filesystem::path AppState::root() const {
  std::shared_lock lock(root_mutex_);
  return root_;
}

void AppState::set_root(std::filesystem::path root) {
  std::unique_lock lock(root_mutex_);
  root_ = std::move(root);
}

// The caller gets its own snapshot: changing it does not affect the live settings, and later
// changes to those do not show up in it.
Settings AppState::settings_copy() {
  std::lock_guard lock(settings_mutex);
  return settings;
}

// Writes whatever the settings hold when the copy is taken, and returns an empty string or a
// message for the user. Locks settings_mutex through settings_copy, so call it after releasing
// that mutex.
std::string AppState::save_settings() {
  // The save lock spans copy and write, so saves reach the disk in the order
  // their copies were taken; the settings mutex is held only for the copy.
  std::lock_guard save(save_mutex_);
  // settings_copy has released its lock by the time to_json runs, so neither the encoding nor the
  // disk write holds up other users of the settings.
  const nlohmann::ordered_json json = settings_copy().to_json();
  if (std::string error = write_json(config_dir / "settings.json", json); !error.empty()) {
    return "Couldn't save your settings in " + files::path_text(config_dir) + ": " + error;
  }
  return "";
}

}  // namespace state
