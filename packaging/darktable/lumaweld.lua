--[[
  lumaweld for darktable: a lighttable action that converts the selected interlaced-ISO
  raw files with lumaweld, imports each output, groups it with its original and tags it
  "lumaweld|output".

  Enable it with one line in ~/.config/darktable/luarc:
    dofile "/usr/share/lumaweld/darktable/lumaweld.lua"
  The program and extra options are set under preferences > lua options.

  lumaweld runs once per folder of the selection, inside that folder (so that a relative
  --out-dir among the extra options means a folder beside the originals), with
  --json=-: one JSON object per file on its standard output as each file is done, and a
  summary object last. Its standard error goes to a temporary file that is shown when the
  run ends without a summary.

  The Lua API starts programs only through a shell (io.popen), so every argument is quoted
  for POSIX sh; the extra options are split on blanks, each word quoted on its own.
]]

local dt = require "darktable"

local M = {}

local MODULE = "lumaweld"
local TAG = "lumaweld|output"

local function _(text)
  return dt.gettext.dgettext("lumaweld", text)
end

-- Shell quoting ----------------------------------------------------------------------------

-- One word for sh, whatever it holds: inside single quotes nothing is special but the quote
-- itself, which is closed, escaped and reopened.
function M.quote(word)
  return "'" .. word:gsub("'", "'\\''") .. "'"
end

-- The extra options as separate words (blanks, tabs and newlines separate them).
function M.split_options(text)
  local words = {}
  for word in (text or ""):gmatch("%S+") do
    words[#words + 1] = word
  end
  return words
end

-- JSON -------------------------------------------------------------------------------------

-- A decoder for the one-object lines lumaweld prints. null is decoded as nil, so an absent
-- and a null field read the same.
local json = {}

local escapes = { ['"'] = '"', ["\\"] = "\\", ["/"] = "/", b = "\b", f = "\f", n = "\n",
                  r = "\r", t = "\t" }

local function json_error(text, pos, what)
  error(string.format("JSON: %s at character %d of %q", what, pos, text), 0)
end

local function skip_blanks(text, pos)
  return text:find("[^ \t\r\n]", pos) or #text + 1
end

local decode_value

local function decode_string(text, pos)
  -- pos is just after the opening quote
  local parts = {}
  while true do
    local stop = text:find('["\\%c]', pos)
    if not stop then json_error(text, pos, "unterminated string") end
    parts[#parts + 1] = text:sub(pos, stop - 1)
    local c = text:sub(stop, stop)
    if c == '"' then
      return table.concat(parts), stop + 1
    elseif c == "\\" then
      local e = text:sub(stop + 1, stop + 1)
      if e == "u" then
        local hex = text:match("^%x%x%x%x", stop + 2)
        if not hex then json_error(text, stop, "bad \\u escape") end
        local code = tonumber(hex, 16)
        pos = stop + 6
        if code >= 0xD800 and code <= 0xDBFF then
          local low = text:match("^\\u(%x%x%x%x)", pos)
          local low_code = low and tonumber(low, 16)
          if not low_code or low_code < 0xDC00 or low_code > 0xDFFF then
            json_error(text, stop, "lone surrogate")
          end
          code = 0x10000 + (code - 0xD800) * 0x400 + (low_code - 0xDC00)
          pos = pos + 6
        elseif code >= 0xDC00 and code <= 0xDFFF then
          json_error(text, stop, "lone surrogate")
        end
        parts[#parts + 1] = utf8.char(code)
      elseif escapes[e] then
        parts[#parts + 1] = escapes[e]
        pos = stop + 2
      else
        json_error(text, stop, "bad escape")
      end
    else
      json_error(text, stop, "control character in string")
    end
  end
end

local function decode_array(text, pos)
  local array, n = {}, 0
  pos = skip_blanks(text, pos)
  if text:sub(pos, pos) == "]" then return array, pos + 1 end
  while true do
    local value
    value, pos = decode_value(text, pos)
    n = n + 1
    array[n] = value
    pos = skip_blanks(text, pos)
    local c = text:sub(pos, pos)
    if c == "]" then return array, pos + 1 end
    if c ~= "," then json_error(text, pos, "expected ',' or ']'") end
    pos = pos + 1
  end
end

local function decode_object(text, pos)
  local object = {}
  pos = skip_blanks(text, pos)
  if text:sub(pos, pos) == "}" then return object, pos + 1 end
  while true do
    pos = skip_blanks(text, pos)
    if text:sub(pos, pos) ~= '"' then json_error(text, pos, "expected a key") end
    local key
    key, pos = decode_string(text, pos + 1)
    pos = skip_blanks(text, pos)
    if text:sub(pos, pos) ~= ":" then json_error(text, pos, "expected ':'") end
    object[key], pos = decode_value(text, pos + 1)
    pos = skip_blanks(text, pos)
    local c = text:sub(pos, pos)
    if c == "}" then return object, pos + 1 end
    if c ~= "," then json_error(text, pos, "expected ',' or '}'") end
    pos = pos + 1
  end
end

decode_value = function(text, pos)
  pos = skip_blanks(text, pos)
  local c = text:sub(pos, pos)
  if c == "{" then return decode_object(text, pos + 1) end
  if c == "[" then return decode_array(text, pos + 1) end
  if c == '"' then return decode_string(text, pos + 1) end
  for word, value in pairs({ ["true"] = true, ["false"] = false, ["null"] = json }) do
    if text:sub(pos, pos + #word - 1) == word then
      if value == json then return nil, pos + #word end
      return value, pos + #word
    end
  end
  local number = text:match("^-?%d+%.?%d*[eE]?[-+]?%d*", pos)
  if number and #number > 0 and tonumber(number) then
    return tonumber(number), pos + #number
  end
  json_error(text, pos, "unexpected character")
end

function M.decode_json(text)
  local value, pos = decode_value(text, 1)
  pos = skip_blanks(text, pos)
  if pos <= #text then json_error(text, pos, "trailing characters") end
  return value
end

-- Running lumaweld -------------------------------------------------------------------------

local function program()
  local path = dt.preferences.read(MODULE, "executable", "file")
  if path == nil or path == "" then return "lumaweld" end
  return path
end

local function extra_options()
  return M.split_options(dt.preferences.read(MODULE, "options", "string"))
end

-- The shell command of one run: the shell's error stream into ERRORS, its own pid first on
-- standard output (lumaweld keeps it through exec, so a cancel can end it), then lumaweld.
function M.command(folder, files, errors)
  local words = { M.quote(program()), "--json=-" }
  for _n, option in ipairs(extra_options()) do words[#words + 1] = M.quote(option) end
  for _n, file in ipairs(files) do words[#words + 1] = M.quote(file) end
  return "exec 2>" .. M.quote(errors) .. "; cd " .. M.quote(folder) ..
         " || exit 126; echo $$; exec " .. table.concat(words, " ")
end

local function read_file(path)
  local f = io.open(path, "r")
  if not f then return "" end
  local text = f:read("a")
  f:close()
  return text
end

local function last_lines(text, count)
  local lines = {}
  for line in text:gmatch("[^\n]+") do lines[#lines + 1] = line end
  return table.concat(lines, "\n", math.max(1, #lines - count + 1))
end

local function absolute(folder, name)
  if name:sub(1, 1) == "/" then return name end
  return folder .. "/" .. name
end

local function tag()
  return dt.tags.find(TAG) or dt.tags.create(TAG)
end

-- Started by convert; the test wraps it to follow the progress and to cancel.
M.start_job = function(text, cancel)
  return dt.gui.create_job(text, true, cancel)
end

-- Selected images grouped by folder, each file once (duplicates share their file), the
-- folders in the order of the selection.
local function by_folder(images)
  local folders, seen = {}, {}
  for _n, image in ipairs(images) do
    local file = image.path .. "/" .. image.filename
    if not seen[file] then
      seen[file] = true
      local run = folders[image.path]
      if not run then
        run = { folder = image.path, files = {}, images = {} }
        folders[image.path] = run
        folders[#folders + 1] = run
      end
      run.files[#run.files + 1] = file
      run.images[file] = image
    end
  end
  return folders
end

local function import_output(run, record, state)
  local original = run.images[record.input] or run.images[run.files[record.index or 0]]
  local path = absolute(run.folder, record.output)
  local ok, image = pcall(dt.database.import, path)
  if not ok or not image then
    state.failures[#state.failures + 1] = string.format(_("%s: output %s not imported: %s"),
      record.input, path, tostring(image))
    return
  end
  if original and original.id ~= image.id then image:group_with(original) end
  dt.tags.attach(tag(), image)
  state.imported[#state.imported + 1] = { input = original, output = image }
end

-- Counts one line of the program; true for a file's line.

-- "INPUT: REASON"; a reason that names the file already (lumaweld's error lines do) is
-- given as it is.
local function about(record, fallback)
  local input = tostring(record.input)
  local reason = record.reason or fallback
  if reason:sub(1, #input + 2) == input .. ": " then return reason end
  return input .. ": " .. reason
end

local function handle_record(run, record, state)
  if record.type == "summary" then
    state.summary = state.summary + 1
    return false
  end
  if record.type ~= "file" then return false end
  state.done = state.done + 1
  for _n, warning in ipairs(record.warnings or {}) do
    dt.print_log(string.format("lumaweld: %s: %s", record.input, tostring(warning)))
  end
  if record.outcome == "converted" and record.output then
    state.converted = state.converted + 1
    import_output(run, record, state)
  elseif record.outcome == "skipped" then
    state.skipped = state.skipped + 1
    dt.print_log("lumaweld: " .. about(record, _("skipped")))
  else
    state.failed = state.failed + 1
    state.failures[#state.failures + 1] = about(record, _("failed"))
  end
  return true
end

-- One run of lumaweld on the files of one folder.
local function run_folder(run, state, job)
  local errors = os.tmpname()
  local pipe = io.popen(M.command(run.folder, run.files, errors), "r")
  local pid
  local summaries = state.summary
  while true do
    dt.control.read(pipe) -- waits without holding darktable's Lua lock
    local line = pipe:read("l")
    if not line then break end
    if not pid then
      pid = line:match("^%d+$")
      state.kill = pid and function() os.execute("kill " .. pid .. " 2>/dev/null") end
      if state.cancelled or dt.control.ending then state.kill() end
    elseif line:find("%S") then
      local ok, record = pcall(M.decode_json, line)
      if ok and type(record) == "table" then
        if handle_record(run, record, state) then job.percent = state.done / state.total end
      else
        state.failures[#state.failures + 1] = string.format(_("unreadable output line: %s"), line)
      end
    end
    if dt.control.ending and state.kill then state.kill() end
  end
  state.kill = nil
  local _ok, how, status = pipe:close()
  local err = read_file(errors)
  os.remove(errors)
  if state.cancelled then return end
  if state.summary == summaries then
    -- no summary: the program did not start or ended early
    local detail = last_lines(err, 3)
    if detail == "" then detail = string.format(_("ended by %s %s"), how, tostring(status)) end
    state.failures[#state.failures + 1] = string.format(_("%s in %s: %s"), program(),
      run.folder, detail)
    state.broken = true
  end
end

-- Converts the images; returns what was done (also what the test checks).
function M.convert(images)
  local state = { total = 0, done = 0, converted = 0, skipped = 0, failed = 0, summary = 0,
                  imported = {}, failures = {}, cancelled = false }
  local folders = by_folder(images or {})
  for _n, run in ipairs(folders) do state.total = state.total + #run.files end
  if state.total == 0 then
    dt.print(_("lumaweld: no image selected"))
    return state
  end
  local job = M.start_job(string.format(_("lumaweld: converting %d images"), state.total),
    function()
      state.cancelled = true
      if state.kill then state.kill() end
    end)
  for _n, run in ipairs(folders) do
    if state.cancelled then break end
    run_folder(run, state, job)
  end
  job.valid = false

  for _n, failure in ipairs(state.failures) do
    dt.print_error("lumaweld: " .. failure)
  end
  local message
  if state.cancelled then
    message = string.format(_("lumaweld: cancelled, %d converted"), state.converted)
  else
    message = string.format(_("lumaweld: %d converted, %d skipped, %d failed"),
      state.converted, state.skipped, state.failed)
    if #state.failures > 0 then
      message = message .. "\n" .. state.failures[1]
      if #state.failures > 1 then
        message = message .. string.format(_(" (and %d more)"), #state.failures - 1)
      end
    end
  end
  dt.print(message)
  return state
end

-- The lighttable action.
function M.action(_event, images)
  return M.convert(images)
end

-- Registration -----------------------------------------------------------------------------

dt.preferences.register(MODULE, "executable", "file", _("lumaweld: program"),
  _("the lumaweld program (found through PATH when given without a folder)"), "lumaweld")
dt.preferences.register(MODULE, "options", "string", _("lumaweld: extra options"),
  _("options added to every run, separated by blanks, for example --mean23 --out-dir=merged"),
  "")

if dt.configuration.has_gui then
  dt.gui.libs.image.register_action("lumaweld_convert", _("lumaweld"), M.action,
    _("blend the two exposures of the selected interlaced-ISO raw files with lumaweld, " ..
      "import the DNGs and group each with its original"))
end

return M
