-- Runs inside a headless darktable (darktable_test.sh starts it): loads the lumaweld
-- module, imports the frames the driver generated, runs the lighttable action's function
-- and writes what the library then holds to LUMAWELD_DT_RESULT, one fact a line; the driver
-- checks them. The file appears in one rename once everything is written.
local dt = require "darktable"

local env = {
  module = os.getenv("LUMAWELD_DT_MODULE"),
  program = os.getenv("LUMAWELD_DT_PROGRAM"),
  fake = os.getenv("LUMAWELD_DT_FAKE"),
  photos = os.getenv("LUMAWELD_DT_PHOTOS"),
  result = os.getenv("LUMAWELD_DT_RESULT"),
  pid_file = os.getenv("LUMAWELD_DT_PID"),
}

-- The driver ends darktable by this pid.
do
  local stat = io.open("/proc/self/stat"):read("l")
  local f = io.open(env.pid_file, "w")
  f:write(stat:match("^(%d+)"), "\n")
  f:close()
end

local lines = {}
local function fact(...)
  lines[#lines + 1] = table.concat({ ... }, " ")
end
local function one_line(text)
  return (tostring(text):gsub("\n", " | "))
end

-- Messages the module gives the user, per case.
local messages = {}
local print_real, print_error_real = dt.print, dt.print_error
dt.print = function(text)
  messages[#messages + 1] = "print: " .. one_line(text)
  print_real(text)
end
dt.print_error = function(text)
  messages[#messages + 1] = "error: " .. one_line(text)
  print_error_real(text)
end

local function relative(path)
  local prefix = env.photos .. "/"
  if path:sub(1, #prefix) == prefix then return path:sub(#prefix + 1) end
  return path
end
local function name_of(image)
  return relative(image.path .. "/" .. image.filename)
end

-- hooks.job(cancel) runs when the job is made, hooks.percent(cancel) at each progress step.
local function run_case(name, lw, images, hooks)
  hooks = hooks or {}
  messages = {}
  local progress = {}
  lw.start_job = function(text, cancel)
    local job = dt.gui.create_job(text, true, cancel)
    local proxy = setmetatable({}, {
      __newindex = function(_, key, value)
        if key == "percent" then
          progress[#progress + 1] = string.format("%.2f", value)
          if hooks.percent then hooks.percent(cancel) end
        elseif key == "valid" and value == false then
          progress[#progress + 1] = "ended"
        end
        job[key] = value
      end,
      __index = function(_, key) return job[key] end,
    })
    if hooks.job then hooks.job(cancel) end
    return proxy
  end
  local state = lw.action("lumaweld_convert", images)
  fact(string.format("%s counts: converted=%d skipped=%d failed=%d cancelled=%s", name,
    state.converted, state.skipped, state.failed, tostring(state.cancelled)))
  fact(name .. " progress: " .. (#progress > 0 and table.concat(progress, " ") or "none"))
  for _, message in ipairs(messages) do fact(name .. " " .. message) end
end

local function sh_output(command)
  local p = io.popen(command, "r")
  local text = p:read("a")
  p:close()
  return text
end

local function main()
  local lw = dofile(env.module)
  fact("api " .. dt.configuration.api_version_string)

  -- Quoting: each word reaches a program through sh unchanged.
  local words = { "plain", "two words", "it's", "''", "$(touch pwned-quote)", "a;b", "`id`",
                  "$HOME", "back\\slash", "line\nbreak", "-n", "*", "", "\"dq\"", "tab\there" }
  local bad = 0
  for _, word in ipairs(words) do
    local got = sh_output("printf '%s|' " .. lw.quote(word))
    if got ~= word .. "|" then
      bad = bad + 1
      fact("quote mismatch: " .. one_line(word) .. " -> " .. one_line(got))
    end
  end
  fact(string.format("quote: %d words, %d wrong", #words, bad))
  local split = lw.split_options("  --mean23 \t --out-dir=merged\n;touch${IFS}x  ")
  fact("split: " .. table.concat(split, "|"))

  -- JSON lines as lumaweld writes them, and what they must decode to.
  local json_cases = {
    { [[{"type":"file","index":2,"input":"a b.CR2","output":null,"outcome":"failed","reason":"x","warnings":[]}]],
      function(v) return v.type == "file" and v.index == 2 and v.input == "a b.CR2" and v.output == nil and
        v.reason == "x" and #v.warnings == 0 end },
    { [[{"input":"q\"\\\/\b\f\n\r\t","output":"\u00e9\u20ac\ud83d\ude00"}]],
      function(v) return v.input == "q\"\\/\b\f\n\r\t" and v.output == "é€😀" end },
    { [[ { "a" : [ 1 , -2.5e1 , true , false , null , { } , [ ] ] } ]],
      function(v) return v.a[1] == 1 and v.a[2] == -25 and v.a[3] == true and v.a[4] == false and
        v.a[5] == nil and next(v.a[6]) == nil and #v.a[7] == 0 end },
    { [[{"type":"summary","converted":3,"skipped":0,"failed":1,"exit_status":1}]],
      function(v) return v.converted == 3 and v.failed == 1 and v.exit_status == 1 end },
  }
  local json_bad = 0
  for i, case in ipairs(json_cases) do
    local ok, value = pcall(lw.decode_json, case[1])
    if not ok or not case[2](value) then
      json_bad = json_bad + 1
      fact(string.format("json case %d wrong: %s", i, tostring(value)))
    end
  end
  for _, broken in ipairs({ '{"a":1', '{"a":"\\x"}', '{"a":1} x', '{"a":"\\ud800"}', "[1,]" }) do
    if pcall(lw.decode_json, broken) then
      json_bad = json_bad + 1
      fact("json accepted: " .. broken)
    end
  end
  fact(string.format("json: %d cases, %d wrong", #json_cases + 5, json_bad))

  -- The library: the frames, a second version of one, a file gone since its import.
  local weird = "it's $(touch pwned); x.CR2"
  local imported = {}
  for _, name in ipairs({ "a.CR2", "b.DNG", weird, "gone.CR2", "more/c.CR2", "hang.CR2", "d.CR2" }) do
    imported[name] = dt.database.import(env.photos .. "/" .. name)
    fact("imported " .. name .. ": " .. tostring(imported[name] ~= nil))
  end
  local second_a = dt.database.duplicate(imported["a.CR2"])
  os.remove(env.photos .. "/gone.CR2")

  dt.preferences.write("lumaweld", "executable", "file", env.program)
  dt.preferences.write("lumaweld", "options", "string", "  --mean23 \t --out-dir=merged ")
  run_case("convert", lw, { imported["a.CR2"], second_a, imported["b.DNG"], imported[weird],
                            imported["gone.CR2"], imported["more/c.CR2"] })

  dt.preferences.write("lumaweld", "executable", "file", env.photos .. "/no such dir/lumaweld")
  run_case("missing", lw, { imported["b.DNG"] })

  -- Cancelled from another Lua thread, which runs once the action waits for the program's
  -- output: the stand-in blocks on this file until it is ended, so only the cancel ends
  -- the run (else the driver's time limit does).
  dt.preferences.write("lumaweld", "executable", "file", env.fake)
  dt.preferences.write("lumaweld", "options", "string", "")
  run_case("cancel", lw, { imported["hang.CR2"] },
    { job = function(cancel) dt.control.dispatch(cancel) end })
  -- Cancelled while the program runs: after its first file, blocked on the second.
  run_case("cancel-running", lw, { imported["d.CR2"], imported["hang.CR2"] },
    { percent = function(cancel) cancel() end })

  run_case("empty", lw, {})

  -- What the library holds now: each image, its group's leader, its lumaweld tags.
  local listing = {}
  for i = 1, #dt.database do
    local image = dt.database[i]
    local tags = {}
    for _, t in ipairs(dt.tags.get_tags(image)) do
      if t.name:find("^lumaweld") then tags[#tags + 1] = t.name end
    end
    listing[#listing + 1] = string.format("image %s leader=%s tags=%s", name_of(image),
      name_of(image.group_leader), #tags > 0 and table.concat(tags, ",") or "none")
  end
  table.sort(listing)
  for _, line in ipairs(listing) do fact(line) end
end

local ok, err = xpcall(main, debug.traceback)
if not ok then fact("lua error: " .. one_line(err)) end
fact("end")

local partial = env.result .. ".part"
local f = io.open(partial, "w")
f:write(table.concat(lines, "\n"), "\n")
f:close()
os.rename(partial, env.result)
