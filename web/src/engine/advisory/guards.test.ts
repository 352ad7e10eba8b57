import { afterEach, describe, expect, it } from "vitest";
import type { ToolCall } from "../types";
import {
  LoopGuard,
  ProtocolStrikes,
  capturesScreen,
  commandPrograms,
  conversionGuard,
  forgetMissingPrograms,
  missingProgramCheck,
  missingProgramRefusal,
  missingProgramsNote,
  normaliseError,
  screenCaptureGuard,
} from "./guards";

const call = (name: string, args: Record<string, unknown> = {}): ToolCall => ({ id: name, name, args });
const click = call("mouse_click", { x: 100, y: 200 });
const look = call("look_at_screen");

afterEach(() => forgetMissingPrograms());

describe("the loop guard", () => {
  it("lets two clicks at a point through, warns on the second and refuses the third as stuck", () => {
    const guard = new LoopGuard();
    expect(guard.block(click)).toBeNull();
    guard.record(click);
    expect(guard.warning(click)).toBeNull();
    expect(guard.block(click)).toBeNull();
    guard.record(click);
    expect(guard.warning(click)).toMatch(/^Это уже второй клик/);
    expect(guard.block(click)).toMatchObject({ stuck: true, note: "Нажимала в эту точку уже 2 раза без результата — ищу цель иначе." });
    expect(guard.block(click)?.reason).toMatch(/^Ты уже 2 раза нажимала ровно в точку \(100, 200\)/);
  });

  it("refuses a click after a scroll until the screen is read again", () => {
    const guard = new LoopGuard();
    guard.record(click);
    guard.record(call("mouse_scroll", { dy: 3 }));
    expect(guard.block(click)).toMatchObject({ stuck: false });
    guard.record(look);
    expect(guard.block(click)).toBeNull();
  });

  it("passes five reads in a row, warns on the fourth and fifth, refuses the sixth", () => {
    const guard = new LoopGuard();
    const warnings: (string | null)[] = [];
    for (let n = 0; n < 5; n += 1) {
      expect(guard.block(look)).toBeNull();
      guard.record(look);
      warnings.push(guard.warning(look));
    }
    expect(warnings.map((warning) => warning !== null)).toEqual([false, false, false, true, true]);
    expect(guard.block(look)).toMatchObject({ stuck: true, note: "Смотрела на экран 5 раз подряд без действий — меняю подход." });
    guard.record(call("keyboard_type", { text: "x" }));
    expect(guard.block(look)).toBeNull();
  });

  it("warns at the third, fifth and eighth identical call", () => {
    const guard = new LoopGuard();
    const read = call("read_file", { path: "/a" });
    const warned: number[] = [];
    for (let n = 1; n <= 8; n += 1) {
      guard.record(read);
      if (guard.warning(read) !== null) warned.push(n);
    }
    expect(warned).toEqual([3, 5, 8]);
  });

  it("counts one error kind across different calls and escalates at the fifth", () => {
    const guard = new LoopGuard();
    const results = [1, 2, 3, 4, 5].map((n) => guard.failure(call("read_file", { path: `/f${n}` }), `Файл «/f${n}.txt» занят процессом ${n}`));
    expect(results.slice(0, 2)).toEqual([null, null]);
    expect(results[2]?.notice).toMatch(/^Та же ошибка у read_file уже 3-й раз/);
    expect(results.map((result) => result?.escalate ?? false)).toEqual([false, false, false, false, true]);
    expect(guard.failure(call("read_file", { path: "/f1" }), "снова")).toBeNull();
  });

  it.each([
    ["Не найдено: C:\\Users\\me\\a.txt", "не найдено: <path>"],
    ["open https://x.ru/a?b=1 failed", "open <url> failed"],
    ["Файл «отчёт.xlsx» занят: 12.345,5 байт", "файл <q> занят: <n> байт"],
    ["no such file ./a/b or ../c", "no such file <path> or <path>"],
  ])("normalises %s", (error, kind) => {
    expect(normaliseError(error)).toBe(kind);
  });
});

describe("protocol strikes", () => {
  it("raises the tier once for unknown tools in two batches in a row", () => {
    const strikes = new ProtocolStrikes();
    strikes.reject("unknown_tool");
    expect(strikes.settle()).toBe(false);
    strikes.reject("unknown_tool");
    expect(strikes.settle()).toBe(true);
    strikes.reject("unknown_tool");
    expect(strikes.settle()).toBe(false);
  });

  it("counts a not-enabled refusal only after a hint", () => {
    const strikes = new ProtocolStrikes();
    strikes.reject("not_enabled");
    expect(strikes.settle()).toBe(false);
    strikes.reject("not_enabled");
    expect(strikes.settle()).toBe(false);
    strikes.reject("not_enabled");
    expect(strikes.settle()).toBe(true);
  });

  it("forgets strikes after a clean batch", () => {
    const strikes = new ProtocolStrikes();
    strikes.reject("bad_arguments");
    strikes.settle();
    strikes.accept();
    strikes.settle();
    strikes.reject("bad_arguments");
    expect(strikes.settle()).toBe(false);
  });
});

describe("missing programs", () => {
  it.each([
    ["python script.py", [{ program: "python", probe: false }]],
    ["cd C:\\w && python3 --version", [{ program: "python3", probe: true }]],
    ['cmd /c "npm install"', [{ program: "npm", probe: false }]],
    ["powershell -ExecutionPolicy Bypass -Command node x.js", [{ program: "node", probe: false }]],
    ["FOO=1 sudo pip install x | tee log", [{ program: "pip", probe: false }]],
    ["./python run.py", []],
  ])("reads the programs of %s", (command, programs) => {
    expect(commandPrograms(command)).toEqual(programs);
  });

  it("remembers a program found missing, refuses its use but not its version probe", () => {
    const failed = missingProgramCheck(call("run_command", { command: "python script.py" }), {
      ok: true,
      data: { exit_code: 127, success: false, stderr: "/bin/sh: 1: python: not found" },
    });
    expect(failed).toMatch(/^На этом компьютере нет Python: команда «python» не найдена/);
    expect(missingProgramRefusal(call("run_command", { command: "python --version" }))).toBeNull();
    expect(missingProgramRefusal(call("run_command", { command: "python other.py" }))).toMatch(/^Команда не запускалась\. На этом компьютере нет Python/);
    expect(missingProgramsNote()).toMatch(/^На этом компьютере не установлены: Python \(команды python не найдены в этом сеансе\)\. Если задачу можно/);
    missingProgramCheck(call("run_command", { command: "python --version" }), { ok: true, data: { success: true } });
    expect(missingProgramRefusal(call("run_command", { command: "python other.py" }))).toBeNull();
  });

  // The shell's status says a command was not found; it names a program only when nothing else ran.
  it.each<[string, number, string | null]>([
    ["node run.js", 127, "node"],
    ["cd /work && python3 x.py > out.txt 2>&1", 127, "python3"],
    ["export PYTHONPATH=. && sudo pip3 install x", 127, "pip3"],
    ["chcp 65001 && py x.py", 9009, "py"],
    // The status is the last command's, or the one that ran first may be the missing one.
    ["python3 x.py | tee log.txt", 127, null],
    ["foo && python3 x.py", 127, null],
    ["pip3 install x && python3 y.py", 127, null],
    // Any other status: the program ran and failed, whatever its output says.
    ["python3 x.py", 1, null],
    ["python3 x.py", 2, null],
  ])("%s ending with %i names %s", (command, status, program) => {
    const advice = missingProgramCheck(call("run_command", { command }), {
      ok: true,
      data: { exit_code: status, success: false, stderr: "/bin/sh: 1: python3: not found\nbash: node: command not found" },
    });
    if (program === null) expect(advice).toBeNull();
    else expect(advice).toContain(`«${program}»`);
  });
});

describe("converters and screen capture", () => {
  it.each([
    ["winget install -e --id Gyan.FFmpeg.Essentials", /install_program с id "ffmpeg"/],
    ["brew install ffmpeg", /install_program с id "ffmpeg"/],
    ["choco install 7zip -y", /install_program с id "7zip"/],
    ['"C:\\ffmpeg\\ffmpeg.exe" -i a.mov -y b.mp4', /^FFmpeg с -y/],
    ["ffmpeg -i a.mov -n b.mp4", null],
    ["winget install Mozilla.Firefox", null],
  ])("%s", (command, expected) => {
    const refusal = conversionGuard(call("run_command", { command }));
    if (expected === null) expect(refusal).toBeNull();
    else expect(refusal).toMatch(expected);
  });

  it.each([
    ["[System.Windows.Forms.Screen]::PrimaryScreen; New-Object System.Drawing.Bitmap", true],
    ["from PIL import ImageGrab; ImageGrab.grab()", true],
    ["ffmpeg -f x11grab -i :0 out.mp4", true],
    ["gnome-screenshot -f a.png", true],
    ["Get-Screenshot", true],
    ["Get-ChildItem", false],
    ["BitBlt(hdc)", false],
    ["BitBlt(GetDC(0))", true],
  ])("%s captures the screen: %s", (text, captures) => {
    expect(capturesScreen(text)).toBe(captures);
  });

  it("refuses a capturing script written to disk but not a capturing text file", () => {
    const content = "import mss\nmss.mss().shot()";
    expect(screenCaptureGuard(call("write_file", { path: "/w/a.py", content }))).toMatch(/^Снимок экрана командой или скриптом/);
    expect(screenCaptureGuard(call("write_file", { path: "/w/a.txt", content }))).toBeNull();
    expect(screenCaptureGuard(call("run_command", { command: "scrot x.png" }))).not.toBeNull();
  });
});
