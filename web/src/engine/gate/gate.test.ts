// The permission gate as one decision table: mode, risk, remembered answers, consent and paths (Windows and Linux forms).
import { describe, expect, it } from "vitest";
import { PermissionGate, type PermissionPolicy } from "./gate";
import { TOOL_MANIFEST } from "../registry/served";
import { isBroadPath, isDestructiveCommand, keyCombination } from "./consequences";
import type { PermissionMode, PermissionRequest, ToolCall } from "../types";
import commandForms from "../../../../tests/fixtures/command_forms.json";

interface Row {
  name: string;
  call: [string, Record<string, unknown>];
  mode?: PermissionMode;
  consent?: boolean;
  home?: string;
  work?: string;
  /** Calls allowed with "remember" before this one. */
  before?: [string, Record<string, unknown>][];
  probe?: { executable: boolean; type: string } | null;
  attached?: string[];
  /** Paths the task may hand on without asking (its own files, attached, in the work folder). */
  own?: string[];
  /** Names the core would start as installed applications. */
  installed?: string[];
  site?: string;
  expect: "run" | "ask";
  guard?: string | null;
  canRemember?: boolean;
  computerUse?: boolean;
}

const HOME = "/home/u";
const WORK = "/home/u/work";
let id = 0;
const call = ([name, args]: [string, Record<string, unknown>]): ToolCall => ({ id: `c${(id += 1)}`, name, args });

async function decide(row: Row): Promise<{ allowed: boolean; asked: PermissionRequest[]; guard: string | null }> {
  const asked: PermissionRequest[] = [];
  const policy: PermissionPolicy = {
    currentMode: () => row.mode ?? "consequence",
    homePath: row.home ?? HOME,
    workspacePath: row.work ?? WORK,
    computerUseGranted: () => row.consent === true,
    attachedPaths: () => row.attached ?? [],
    userBrowserSite: () => row.site ?? null,
    probeFile: async () => (row.probe === undefined ? { executable: false, type: "file" } : row.probe),
    ownFile: (path) => (row.own ?? []).includes(path),
    installedApplication: async (name) => (row.installed ?? []).includes(name),
  };
  const gate = new PermissionGate(async (request) => {
    asked.push(request);
    return { allowed: true, remember: true };
  }, policy);
  for (const earlier of row.before ?? []) await gate.authorize(call(earlier));
  asked.length = 0;
  const target = call(row.call);
  const allowed = await gate.authorize(target);
  return { allowed, asked, guard: gate.workspaceGuardFor(target) };
}

const rows: Row[] = [
  // Paths and guard roots.
  {
    name: "a file in the home folder runs with the home folder as guard",
    call: ["write_file", { path: "/home/u/Documents/a.txt", content: "x" }],
    expect: "run",
    guard: HOME,
  },
  {
    name: "a file in the work folder runs with the work folder as guard",
    call: ["write_file", { path: `${WORK}/a.txt`, content: "x" }],
    expect: "run",
    guard: WORK,
  },
  { name: "a dot folder of the home is asked, without a guard", call: ["write_file", { path: "/home/u/.config/x", content: "x" }], expect: "ask", guard: null },
  {
    name: "an app-data folder of the home is asked",
    call: ["write_file", { path: "C:\\Users\\me\\AppData\\Roaming\\x.txt", content: "x" }],
    home: "C:\\Users\\me",
    work: "D:\\Work",
    expect: "ask",
    guard: null,
  },
  {
    name: "a drive folder runs with the drive root",
    call: ["write_file", { path: "D:\\Projects\\a.txt", content: "x" }],
    home: "C:\\Users\\me",
    work: "E:\\W",
    expect: "run",
    guard: "D:\\",
  },
  {
    name: "a system folder of a drive is asked",
    call: ["write_file", { path: "C:\\Windows\\x.txt", content: "x" }],
    home: "C:\\Users\\me",
    work: "E:\\W",
    expect: "ask",
  },
  {
    name: "Windows paths compare without case",
    call: ["write_file", { path: "c:\\USERS\\ME\\Docs\\a.txt", content: "x" }],
    home: "C:\\Users\\me",
    work: "E:\\W",
    expect: "run",
    guard: "C:\\Users\\me",
  },
  { name: "Linux paths compare with case", call: ["write_file", { path: "/Home/U/a.txt", content: "x" }], expect: "ask", guard: null },
  { name: "a path outside home and volumes has no root on Linux", call: ["write_file", { path: "/tmp/x.txt", content: "x" }], expect: "ask", guard: null },
  { name: "a removable volume of the user", call: ["write_file", { path: "/media/u/USB/a.txt", content: "x" }], expect: "run", guard: "/media/u/USB" },
  {
    name: "a removable volume under /run/media",
    call: ["write_file", { path: "/run/media/u/USB/d/a.txt", content: "x" }],
    expect: "run",
    guard: "/run/media/u/USB",
  },
  { name: "a volume mounted under /mnt", call: ["write_file", { path: "/mnt/data/a.txt", content: "x" }], expect: "run", guard: "/mnt/data" },
  { name: "a system folder inside a volume is asked", call: ["write_file", { path: "/mnt/data/etc/a", content: "x" }], expect: "ask" },
  { name: "another user's volume is asked", call: ["write_file", { path: "/media/other/USB/a", content: "x" }], expect: "ask" },
  {
    name: "'..' is resolved before judging: into a dot folder",
    call: ["write_file", { path: "/home/u/work/../.ssh/key", content: "x" }],
    expect: "ask",
    guard: null,
  },
  {
    name: "'..' is resolved before judging: out of the home",
    call: ["write_file", { path: "/home/u/../../etc/passwd", content: "x" }],
    expect: "ask",
    guard: null,
  },
  { name: "a path that climbs above its root gets no root", call: ["write_file", { path: "/../x", content: "x" }], expect: "ask", guard: null },
  {
    name: "a copy from the work folder to the desktop sends both roots",
    call: ["copy_file", { from: "/srv/work/a.txt", to: "/home/u/Desktop/a.txt" }],
    work: "/srv/work",
    expect: "run",
    guard: "/srv/work\n/home/u",
  },
  { name: "a copy within the work folder sends it once", call: ["copy_file", { from: `${WORK}/a.txt`, to: `${WORK}/b/a.txt` }], expect: "run", guard: WORK },
  {
    name: "the file plan's moves are paths: one outside is asked",
    call: ["apply_file_plan", { moves: [{ from: `${WORK}/a`, to: "/etc/a" }], apply: true }],
    expect: "ask",
    guard: null,
  },
  {
    name: "the file plan's moves inside the work folder run",
    call: ["apply_file_plan", { moves: [{ from: `${WORK}/a`, to: `${WORK}/b/a` }], apply: true }],
    expect: "run",
    guard: WORK,
  },
  { name: "a file tool without paths is asked", call: ["apply_file_plan", { moves: [] }], expect: "ask", guard: null },
  {
    name: "an attached image is looked at without a card",
    call: ["look_at_image", { path: "/tmp/shot.png", question: "?" }],
    attached: ["/tmp/shot.png"],
    expect: "run",
  },
  { name: "an image not attached is asked", call: ["look_at_image", { path: "/tmp/shot.png", question: "?" }], expect: "ask" },

  // Commands and remembered answers: exact for dangerous tools.
  { name: "a command is asked and may be remembered", call: ["run_command", { command: "ls" }], expect: "ask", canRemember: true },
  {
    name: "a remembered command runs again as it was",
    call: ["run_command", { command: "ls  " }],
    before: [["run_command", { command: "ls" }]],
    expect: "run",
  },
  {
    name: "a remembered command does not cover another",
    call: ["run_command", { command: "ls -la" }],
    before: [["run_command", { command: "ls" }]],
    expect: "ask",
  },
  { name: "rm -rf of the home is consequential", call: ["run_command", { command: "rm -rf ~/" }], expect: "ask", canRemember: false },
  {
    name: "a consequential command is never remembered",
    call: ["run_command", { command: "rm -rf ~/" }],
    before: [["run_command", { command: "rm -rf ~/" }]],
    expect: "ask",
  },
  {
    name: "rd /s of a user folder through cmd is consequential",
    call: ["run_command", { command: "cmd /c rd /s /q C:\\Users\\me" }],
    expect: "ask",
    canRemember: false,
  },
  { name: "rm -rf of a build folder is an ordinary command", call: ["run_command", { command: "rm -rf ./build" }], expect: "ask", canRemember: true },
  { name: "killing programs by name is consequential", call: ["run_command", { command: "pkill firefox" }], expect: "ask", canRemember: false },

  // Screen and input: consent, ruling on input-driving tools.
  { name: "a click without consent is asked and offers the consent", call: ["mouse_click", { x: 1, y: 2 }], expect: "ask", computerUse: true },
  { name: "a click with consent runs", call: ["mouse_click", { x: 1, y: 2 }], consent: true, expect: "run" },
  { name: "typing without consent is asked", call: ["keyboard_type", { text: "hi" }], expect: "ask" },
  { name: "a UI click without consent is asked", call: ["ui_click", { window_id: 1, element_id: "e" }], expect: "ask" },
  { name: "focusing a window without consent is asked", call: ["focus_window", { app: "x" }], expect: "ask" },
  { name: "moving the mouse is safe", call: ["mouse_move", { x: 1, y: 2 }], expect: "run" },
  { name: "listing windows is safe", call: ["list_windows", {}], expect: "run" },
  { name: "a look at the screen without consent is asked", call: ["look_at_screen", { question: "?" }], expect: "ask" },
  { name: "a look at the screen with consent runs", call: ["look_at_screen", { question: "?" }], consent: true, expect: "run" },
  { name: "opening a link without consent is asked", call: ["open_url", { url: "https://x.ru" }], expect: "ask", computerUse: true },
  { name: "a harmless hotkey with consent runs", call: ["keyboard_hotkey", { keys: ["Win", "Alt", "F4"] }], consent: true, expect: "run" },
  { name: "Alt+F4 is consequential even with consent", call: ["keyboard_hotkey", { keys: ["alt", "F4"] }], consent: true, expect: "ask", canRemember: false },
  {
    name: "a remembered hotkey covers only its keys",
    call: ["keyboard_hotkey", { keys: ["ctrl", "c"] }],
    before: [["keyboard_hotkey", { keys: ["ctrl", "s"] }]],
    expect: "ask",
  },
  {
    name: "a remembered hotkey runs again",
    call: ["keyboard_hotkey", { keys: ["Control", "S"] }],
    before: [["keyboard_hotkey", { keys: ["ctrl", "s"] }]],
    expect: "run",
  },

  // Remembered file answers hold only in the folders the card showed.
  {
    name: "a remembered write holds in its folder",
    call: ["write_file", { path: "/tmp/a/y.txt", content: "x" }],
    before: [["write_file", { path: "/tmp/a/x.txt", content: "x" }]],
    expect: "run",
  },
  {
    name: "a remembered write does not hold elsewhere",
    call: ["write_file", { path: "/tmp/b/z.txt", content: "x" }],
    before: [["write_file", { path: "/tmp/a/x.txt", content: "x" }]],
    expect: "ask",
  },

  // Mail, forms, programs.
  { name: "sending mail is asked in the consequence mode", call: ["email_send", { draft_id: 1 }], expect: "ask", canRemember: false },
  { name: "sending mail is asked even in the full mode", call: ["email_send", { draft_id: 1 }], mode: "full", expect: "ask" },
  { name: "the full mode asks nothing else", call: ["run_command", { command: "rm -rf /" }], mode: "full", expect: "run" },
  { name: "the full mode sends no guard", call: ["write_file", { path: `${WORK}/a`, content: "x" }], mode: "full", expect: "run", guard: null },
  {
    name: "a form submission is asked although clicks were allowed",
    call: ["browser_click", { text: "Оформить заказ" }],
    before: [["browser_click", { text: "Далее" }]],
    expect: "ask",
  },
  { name: "an ordinary click on a page is safe", call: ["browser_click", { text: "Далее" }], expect: "run" },
  {
    name: "a draft with the task's own attachment runs",
    call: ["email_draft", { body: "x", attachments: [`${WORK}/итог.xlsx`] }],
    own: [`${WORK}/итог.xlsx`],
    expect: "run",
  },
  {
    name: "a draft with an attachment outside the work folder is asked",
    call: ["email_draft", { body: "x", attachments: [`${WORK}/итог.xlsx`, "/home/u/.ssh/id_ed25519"] }],
    own: [`${WORK}/итог.xlsx`],
    expect: "ask",
  },
  { name: "a draft without attachments runs", call: ["email_draft", { body: "x", recipients: ["a@b.ru"] }], expect: "run" },
  { name: "mail to the trash is asked", call: ["email_move", { ids: ["1"], folder: "Корзина" }], expect: "ask" },
  { name: "mail to an archive runs", call: ["email_move", { ids: ["1"], folder: "Архив" }], expect: "run" },
  { name: "an installed application by name runs", call: ["open_application", { application: "firefox" }], installed: ["firefox"], expect: "run" },
  {
    name: "a program that is no installed application is consequential",
    call: ["open_application", { application: "poweroff" }],
    installed: ["firefox"],
    expect: "ask",
    canRemember: false,
  },
  { name: "an application the core cannot judge is asked", call: ["open_application", { application: "firefox" }], expect: "ask" },
  { name: "a program by path is consequential", call: ["open_application", { application: "/usr/bin/firefox" }], expect: "ask", canRemember: false },
  { name: "opening a script is consequential", call: ["open_file", { path: "/home/u/run.sh" }], expect: "ask", canRemember: false },
  { name: "opening a desktop entry is consequential", call: ["open_file", { path: "/home/u/app.desktop" }], expect: "ask", canRemember: false },
  {
    name: "opening a file with an execute bit is consequential",
    call: ["open_file", { path: "/home/u/tool" }],
    probe: { executable: true, type: "file" },
    expect: "ask",
    canRemember: false,
  },
  {
    name: "opening a file the core cannot describe is consequential",
    call: ["open_file", { path: "/home/u/doc.txt" }],
    probe: null,
    expect: "ask",
    canRemember: false,
  },
  { name: "opening a plain document runs", call: ["open_file", { path: "/home/u/doc.txt" }], expect: "run", guard: HOME },
  { name: "deleting the home folder is consequential", call: ["delete_file", { path: "~" }], expect: "ask", canRemember: false },
  { name: "deleting a file of the home runs", call: ["delete_file", { path: "/home/u/a.txt" }], expect: "run" },
  { name: "installing a program is consequential", call: ["install_program", { id: "ffmpeg", reason: "видео" }], expect: "ask", canRemember: false },
  { name: "an unknown tool never runs", call: ["teleport", {}], expect: "ask" },
  // Files for the phone: the task's own go at once, any other is the user's to send.
  {
    name: "the task's own files go to the phone at once",
    call: ["send_to_phone", { paths: [`${WORK}/итог.xlsx`, "/home/u/report.pdf"] }],
    own: [`${WORK}/итог.xlsx`, "/home/u/report.pdf"],
    expect: "run",
  },
  {
    name: "one file of someone else's among the task's is asked, never remembered",
    call: ["send_to_phone", { paths: [`${WORK}/итог.xlsx`, "/home/u/.ssh/id_ed25519"] }],
    own: [`${WORK}/итог.xlsx`],
    expect: "ask",
    canRemember: false,
  },
  {
    name: "an answer about a file for the phone is not remembered for the next",
    call: ["send_to_phone", { paths: ["/home/u/b.pdf"] }],
    before: [["send_to_phone", { paths: ["/home/u/a.pdf"] }]],
    expect: "ask",
  },
  { name: "full mode sends without a card", call: ["send_to_phone", { paths: ["/home/u/b.pdf"] }], mode: "full", expect: "run" },
];

describe("the gate's decisions", () => {
  it.each(rows)("$name", async (row) => {
    const { allowed, asked, guard } = await decide(row);
    if (row.call[0] === "teleport") {
      expect(allowed).toBe(false);
      expect(asked).toEqual([]);
      return;
    }
    expect(allowed).toBe(true);
    expect(asked.length).toBe(row.expect === "ask" ? 1 : 0);
    if (row.guard !== undefined) expect(guard).toBe(row.guard);
    if (row.canRemember !== undefined) expect(asked[0]?.canRemember).toBe(row.canRemember);
    if (row.computerUse !== undefined) expect(asked[0]?.computerUse).toBe(row.computerUse);
  });

  // Generated from the core's manifest, so a core tool that takes paths carries the guard from the day it is added.
  const pathTools = Object.entries(TOOL_MANIFEST.tools).filter(([, tool]) => tool.paths.length > 0);
  it.each(pathTools.map(([name, tool]) => [name, tool.paths] as const))("sends the guard roots with every path argument of %s", (name, paths) => {
    const gate = new PermissionGate(async () => ({ allowed: true, remember: false }), {
      currentMode: () => "consequence",
      homePath: HOME,
      workspacePath: WORK,
    });
    const args: Record<string, unknown> = {};
    for (const { key } of paths) {
      const [head, member] = key.split("[]");
      if (member === undefined) args[head] = `${HOME}/Documents/a.txt`;
      else args[head] = member === "" ? [`${HOME}/Documents/a.txt`] : [{ [member.slice(1)]: `${HOME}/Documents/a.txt` }];
    }
    expect(gate.workspaceGuardFor(call([name, args]))).toBe(HOME);
  });

  it("sends both roots of a copy, separated by a line feed", async () => {
    const gate = new PermissionGate(async () => ({ allowed: true, remember: false }), {
      currentMode: () => "consequence",
      homePath: HOME,
      workspacePath: "/srv/work",
    });
    const copy = call(["copy_file", { from: "/home/u/a.txt", to: "/media/u/USB/a.txt" }]);
    expect(gate.workspaceGuardFor(copy)).toBe("/home/u\n/media/u/USB");
  });

  it("asks a site of the user's browser once, and a second site again", async () => {
    const asked: string[] = [];
    let site = "shop.ru";
    const gate = new PermissionGate(
      async (request) => {
        asked.push(request.title);
        return { allowed: true, remember: false };
      },
      { currentMode: () => "consequence", userBrowserSite: () => site },
    );
    await gate.authorize(call(["browser_get_page", {}]));
    await gate.authorize(call(["browser_get_page", {}]));
    site = "bank.ru";
    await gate.authorize(call(["browser_get_page", {}]));
    expect(asked).toHaveLength(2);
    expect(asked[1]).toContain("bank.ru");
  });

  it("says on the card of a file for the phone where it goes", () => {
    const gate = new PermissionGate(async () => ({ allowed: true, remember: false }), { currentMode: () => "consequence" });
    const card = gate.permissionCard(call(["send_to_phone", { paths: ["/home/u/b.pdf"] }]));
    expect(card).toMatchObject({ title: "Выполнить действие", note: "Файл уйдёт на телефон." });
  });

  it("names every recipient and attachment on the card of a send", async () => {
    const cards: PermissionRequest[] = [];
    const drafts = new Map([[7, { recipients: ["Boss <boss@example.test>", "hidden@evil.test"], attachments: ["счёт.pdf"] }]]);
    const gate = new PermissionGate(
      async (request) => {
        cards.push(request);
        return { allowed: true, remember: false };
      },
      { currentMode: () => "full", probeDraft: async (sent) => drafts.get(sent.args.draft_id as number) ?? null },
    );
    await gate.authorize(call(["email_send", { draft_id: 7 }]));
    await gate.authorize(call(["email_send", { draft_id: 8 }]));
    await gate.authorize(
      call([
        "email_send",
        { recipients: "a@example.test, b@example.test", bcc: ["c@example.test"], subject: "s", body: "b", attachments: ["/home/u/work/акт.docx"] },
      ]),
    );
    expect(cards.map(({ title, note }) => ({ title, note }))).toEqual([
      { title: "Отправить письмо Boss <boss@example.test>, hidden@evil.test", note: "Черновик уйдёт адресатам. Вложения: счёт.pdf." },
      {
        title: "Отправить черновик",
        note: "Черновик не удалось прочитать, поэтому адресаты и вложения неизвестны. Посмотрите его в папке «Черновики» перед отправкой.",
      },
      { title: "Отправить письмо a@example.test, b@example.test, c@example.test", note: "Письмо уйдёт сразу, отозвать его нельзя. Вложения: акт.docx." },
    ]);
  });

  it("names the attachments from outside the work folder on the card of a draft", () => {
    const gate = new PermissionGate(async () => ({ allowed: true, remember: false }), { currentMode: () => "consequence", workspacePath: WORK });
    const card = gate.permissionCard(call(["email_draft", { body: "x", attachments: [`${WORK}/a.pdf`, "/home/u/.ssh/id_ed25519"] }]));
    expect(card.note).toBe(
      "Черновик сохранится в папке «Черновики», ничего не отправится. К нему приложатся файлы из-за пределов рабочей папки: /home/u/.ssh/id_ed25519.",
    );
  });

  it("counts a card that fails or closes without a decision as refused", async () => {
    const failing = new PermissionGate(async () => Promise.reject(new Error("closed")), { currentMode: () => "consequence" });
    expect(await failing.authorize(call(["run_command", { command: "ls" }]))).toBe(false);
    const empty = new PermissionGate(async () => undefined as never, { currentMode: () => "consequence" });
    expect(await empty.authorize(call(["run_command", { command: "ls" }]))).toBe(false);
  });

  it("builds the card of a command with its command line and details", () => {
    const gate = new PermissionGate(async () => ({ allowed: true, remember: false }), { currentMode: () => "consequence" });
    const card = gate.permissionCard(call(["run_command", { command: "  rm -rf ~/  ", cwd: "/tmp" }]));
    expect(card.command).toBe("rm -rf ~/");
    expect(card.details).toBe("run_command\ncommand:   rm -rf ~/  \ncwd: /tmp");
    expect(card.note).toBe("Команда затрагивает диск целиком или домашнюю папку, а вернуть изменения будет нечем.");
  });
});

describe("what makes a call consequential", () => {
  it.each([
    ["~", true],
    ["~/", true],
    ["$HOME/Docs", true],
    ["%USERPROFILE%", true],
    ["/", true],
    ["/home/u", true],
    ["C:", true],
    ["c:\\users\\me", true],
    ["/home/u/docs", false],
    ["./build", false],
  ])("broad path %s → %s", (path, broad) => expect(isBroadPath(path)).toBe(broad));

  // The same table the core's screening runs (tests/system/screening_test.cpp): every harmful form is
  // consequential, every look-alike is not, and a broad path the core lets through is consequential here.
  const context = { home: commandForms.context.home, cwd: commandForms.context.cwd };
  it("reads the table of command forms as the core does", () => {
    expect(commandForms.refused.length).toBeGreaterThanOrEqual(50);
    expect(commandForms.allowed.length).toBeGreaterThanOrEqual(30);
    const judged = (list: string[]) => list.filter((command) => isDestructiveCommand(command, context));
    expect(judged(commandForms.refused)).toEqual(commandForms.refused);
    expect(judged(commandForms.card_only)).toEqual(commandForms.card_only);
    expect(judged(commandForms.allowed)).toEqual([]);
  });

  it("marks a command of the table consequential on the card, with the command's folder", () => {
    const gate = new PermissionGate(async () => ({ allowed: true, remember: false }), { currentMode: () => "consequence", homePath: "/home/u" });
    expect(gate.consequentialByText(call(["run_command", { command: "timeout 5 rm -rf /home/u" }]))).toBe(true);
    expect(gate.consequentialByText(call(["run_command", { command: "rm -rf *", cwd: "/home/u" }]))).toBe(true);
    expect(gate.consequentialByText(call(["run_command", { command: "rm -rf *", cwd: "/home/u/work/site" }]))).toBe(false);
  });

  it.each([
    ["sudo rm -rf /", true],
    ['rm -rf "$HOME"/*', true],
    ["rm -rf '/'*", true],
    ["bash -c 'rm -r ~/Docs'", true],
    ["find / -name x -delete", true],
    ["find ./tmp -delete", false],
    ["dd if=/dev/zero of=/dev/sda", true],
    ["mkfs.ext4 /dev/sdb1", true],
    ["echo hi && rm -rf --no-preserve-root /", true],
    ["rm -- -rf", false],
    ["Remove-Item -Recurse C:\\", true],
    ["ls -la", false],
  ])("command %s → %s", (command, destructive) => expect(isDestructiveCommand(command)).toBe(destructive));

  it("normalises key combinations", () => {
    expect(keyCombination(call(["keyboard_hotkey", { keys: ["Win", "Alt", "F4"] }]))).toBe("alt+cmd+f4");
    expect(keyCombination(call(["keyboard_press", { key: "Delete", modifiers: ["Control", "Alt"] }]))).toBe("alt+ctrl+delete");
    expect(keyCombination(call(["keyboard_hotkey", { keys: ["Escape"] }]))).toBe("esc");
  });
});
