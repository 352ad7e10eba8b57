#!/usr/bin/python3
# NIVORA's office bridge: one JSON request per line on stdin, one JSON reply per line on stdout, the work
# done in a LibreOffice of its own (headless, private profile, reached over a UNO pipe, never a port).
#
# The core starts this program as the leader of a process group and kills the whole group when it stops
# answering, so the LibreOffice started here lives in the same group and dies with it. Replies are the only
# thing ever written to stdout; everything else (LibreOffice's own output included) goes to /dev/null.
import json
import os
import re
import secrets
import shutil
import subprocess
import sys
import time
import zipfile

import uno
from com.sun.star.beans import PropertyValue

NOT_JSON = "Запрос моста не разобран как JSON"
NO_CODE = "0x00000000"

# Macros never run: the profile sets the highest security level and switches macro execution off, and
# every document is loaded with "never execute" (Office's MacroExecutionMode NEVER_EXECUTE, 0) and
# without updating links to other files (UpdateDocMode NO_UPDATE, 0).
PROFILE_SETTINGS = """<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="MacroSecurityLevel" oor:op="fuse"><value>3</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="DisableMacrosExecution" oor:op="fuse"><value>true</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Save/Document"><prop oor:name="CreateBackup" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="UseDocumentOOoLockFile" oor:op="fuse"><value>true</value></prop></item>
</oor:items>
"""


class BridgeError(Exception):
    """A failure told to the agent in the bridge's own words, with the tools' reply code of its kind
    ("not_found", "locked", "bad_arguments", ...) when it has one: the core reads the code, not the words."""

    def __init__(self, message, code=None):
        super().__init__(message)
        self.code = code


class OfficeGone(BridgeError):
    """The LibreOffice of the bridge ended under a call; what it held is lost."""


def pv(name, value):
    p = PropertyValue()
    p.Name = name
    p.Value = value
    return p


def props(**values):
    return tuple(pv(k, v) for k, v in values.items())


def constant(name):
    return uno.getConstantByName(name)


def enum(type_name, value):
    return uno.Enum(type_name, value)


def given(args, key):
    """PowerShell's truthiness of an argument: null, false, 0 and "" count as not given."""
    value = args.get(key) if isinstance(args, dict) else None
    if value is None or value is False or value == 0 or value == "":
        return None
    return value


def text_arg(args, key):
    value = given(args, key)
    if value is None:
        return ""
    return value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)


def int_arg(args, key, default):
    value = given(args, key)
    if value is None:
        return default
    try:
        return int(float(value))
    except (TypeError, ValueError):
        return default


def clamp(value, low, high):
    return max(low, min(high, value))


def uno_message(error):
    """The text of a LibreOffice exception, without the source locations it carries."""
    message = getattr(error, "Message", None)
    if not isinstance(message, str):
        message = str(error)
    message = re.sub(r"\s+at \./\S+:\d+", "", message).strip()
    return message or type(error).__name__


def is_disposed(error):
    """The UNO connection to LibreOffice is gone: LibreOffice says so as "Binary URP bridge disposed during
    call" while the call runs and as "Binary URP bridge already disposed" on every call after it."""
    if type(error).__name__ == "DisposedException":
        return True
    text = str(getattr(error, "Message", None) or error)
    return "URP bridge" in text and "disposed" in text


def descendants(pid):
    """The process ids below pid (children first found, then theirs), read from /proc."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, "rb") as handle:
                fields = handle.read().rsplit(b")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(name))
        except (OSError, IndexError, ValueError):
            continue
    found, queue = [], [pid]
    while queue:
        for child in children.get(queue.pop(), []):
            found.append(child)
            queue.append(child)
    return found


def kill_office(proc):
    """Kills a LibreOffice with what it started: the soffice started here is a launcher whose soffice.bin
    would outlive it as an orphan."""
    for child in descendants(proc.pid):
        try:
            os.kill(child, 9)
        except OSError:
            pass
    if proc.poll() is None:
        proc.kill()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pass


def to_url(path):
    return uno.systemPathToFileUrl(os.path.abspath(path))


def to_path(url):
    if not url:
        return None
    try:
        return uno.fileUrlToSystemPath(url)
    except Exception:
        return None


def existing_path(model):
    path = to_path(model.getURL())
    return path if path and os.path.isfile(path) else None


def same_text(a, b):
    return a.casefold() == b.casefold()


def cut(text, limit):
    return text if len(text) <= limit else text[:limit] + "…"


# ---- the LibreOffice of the bridge ---------------------------------------------------------------------


class Office:
    """One headless LibreOffice with its own profile, started on first need and reached over a pipe."""

    WRITER = "writer"
    CALC = "calc"

    def __init__(self, soffice, workdir):
        self.soffice = soffice
        self.workdir = workdir
        self.proc = None
        self.pipe = None
        self.launch_error = None
        self.ctx = None
        self.smgr = None
        self.desktop = None
        self.order = {}  # RuntimeUID -> load order, so listings follow the order of opening
        self.next_order = 0
        self.active = {}  # kind -> RuntimeUID of the document used last
        self.locks = set()  # lock files beside documents this LibreOffice opened for editing
        base = os.path.dirname(os.path.dirname(os.path.realpath(soffice)))
        # Debian's -nogui packages ship no interface files; such a LibreOffice dies as soon as a view shows
        # a comment, so documents with comments are refused there instead of taking every document down.
        self.has_comment_ui = os.path.isfile(
            os.path.join(base, "share", "config", "soffice.cfg", "modules", "swriter", "ui", "annotation.ui"))

    # -- life --

    def running(self):
        return self.desktop is not None and self.proc is not None and self.proc.poll() is None

    def ensure(self):
        if self.running():
            return
        if self.desktop is not None or (self.proc is not None and self.proc.poll() is not None):
            self.reset()
            self.proc = None
        if self.proc is None:
            self.launch()
        self.connect()

    def launch(self):
        """Starts LibreOffice without waiting for it: the bridge does it as it starts, so LibreOffice is on its
        way up while the core's first request is still coming."""
        profile = os.path.join(self.workdir, "profile")
        user = os.path.join(profile, "user")
        os.makedirs(user, exist_ok=True)
        settings = os.path.join(user, "registrymodifications.xcu")
        if not os.path.exists(settings):
            with open(settings, "w", encoding="utf-8") as handle:
                handle.write(PROFILE_SETTINGS)
        self.pipe = "nivora-office-%d-%s" % (os.getpid(), secrets.token_hex(8))
        command = [self.soffice, "-env:UserInstallation=" + uno.systemPathToFileUrl(profile), "--headless",
                   "--invisible", "--nologo", "--norestore", "--nodefault",
                   "--accept=pipe,name=%s;urp;StarOffice.ComponentContext" % self.pipe]
        # The documents are the user's and from anywhere: an import (a page's pictures and style sheets, a
        # document's linked pictures) would fetch what they name. LibreOffice gets a network namespace with
        # nothing in it; it sees the files as before, and the pipe to it is a socket in /tmp.
        bwrap = shutil.which("bwrap")
        if bwrap:
            command = [bwrap, "--bind", "/", "/", "--dev-bind", "/dev", "/dev", "--unshare-net",
                       "--die-with-parent", "--"] + command
        self.launch_error = None
        try:
            self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, close_fds=True, cwd=self.workdir)
        except OSError as error:
            self.proc = None
            self.launch_error = "LibreOffice для моста не запускается: " + str(error)

    def connect(self):
        if self.proc is None:
            raise BridgeError(self.launch_error or "LibreOffice для моста не запускается")
        local = uno.getComponentContext()
        resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
        deadline = time.monotonic() + 60
        while True:
            try:
                self.ctx = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % self.pipe)
                break
            except Exception:
                code = self.proc.poll()
                if code is not None:
                    self.proc = None
                    raise BridgeError("LibreOffice для моста завершился при запуске (код %d)" % code)
                if time.monotonic() > deadline:
                    self.stop()
                    raise BridgeError("LibreOffice для моста не ответил за 60 с", "timeout")
                time.sleep(0.01)
        self.smgr = self.ctx.ServiceManager
        self.desktop = self.smgr.createInstanceWithContext("com.sun.star.frame.Desktop", self.ctx)

    def reset(self):
        self.ctx = self.smgr = self.desktop = None
        self.order.clear()
        self.active.clear()

    def stop(self):
        """Ends LibreOffice: every document is closed first (unsaved edits are dropped, as the tools promise:
        nothing reaches a file but a save), so no lock file is left beside the user's files."""
        desktop, proc = self.desktop, self.proc
        self.reset()
        self.proc = None
        if desktop is not None:
            try:
                components = desktop.getComponents().createEnumeration()
                models = []
                while components.hasMoreElements():
                    models.append(components.nextElement())
                for model in models:
                    close_quietly(model)
                desktop.terminate()
            except Exception:
                pass
        if proc is not None:
            if desktop is None:
                kill_office(proc)  # started, never reached: it holds no document
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                kill_office(proc)
        self.remove_own_locks()

    def gone(self):
        """Called when a call found LibreOffice dead: forget everything it held."""
        proc = self.proc
        self.reset()
        self.proc = None
        if proc is not None:
            kill_office(proc)
        self.remove_own_locks()
        return OfficeGone("LibreOffice моста завершился аварийно: открытые в нём документы закрыты без "
                          "сохранения; открой их заново по пути к файлу")

    def version(self):
        try:
            access = self.config("/org.openoffice.Setup/Product")
            return "%s %s" % (access.ooName, access.ooSetupVersionAboutBox)
        except Exception:
            return "LibreOffice"

    def config(self, node, update=False):
        provider = self.smgr.createInstanceWithContext("com.sun.star.configuration.ConfigurationProvider", self.ctx)
        service = "com.sun.star.configuration.ConfigurationUpdateAccess" if update else \
            "com.sun.star.configuration.ConfigurationAccess"
        return provider.createInstanceWithArguments(service, (pv("nodepath", node),))

    # -- documents --

    @staticmethod
    def kind_of(model):
        try:
            if model.supportsService("com.sun.star.sheet.SpreadsheetDocument"):
                return Office.CALC
            if model.supportsService("com.sun.star.text.TextDocument"):
                return Office.WRITER
        except Exception:
            pass
        return None

    @staticmethod
    def uid(model):
        try:
            return model.RuntimeUID
        except Exception:
            return str(id(model))

    def documents(self, kind):
        if not self.running():
            return []
        found = []
        components = self.desktop.getComponents().createEnumeration()
        while components.hasMoreElements():
            model = components.nextElement()
            if self.kind_of(model) != kind:
                continue
            key = self.uid(model)
            if key not in self.order:
                self.order[key] = self.next_order
                self.next_order += 1
            found.append(model)
        found.sort(key=lambda m: self.order[self.uid(m)])
        return found

    def touch(self, kind, model):
        self.active[kind] = self.uid(model)

    def active_document(self, kind, docs):
        key = self.active.get(kind)
        for model in docs:
            if self.uid(model) == key:
                return model
        return docs[-1] if docs else None

    def refuse_comments(self, path):
        """On a LibreOffice without interface files, a document with comments would crash it on opening."""
        if self.has_comment_ui:
            return
        lower = path.lower()
        try:
            if lower.endswith((".docx", ".docm", ".dotx")):
                with zipfile.ZipFile(path) as package:
                    names = set(package.namelist())
                    if "word/comments.xml" in names:
                        raise BridgeError(comments_refusal(os.path.basename(path)))
            elif lower.endswith((".odt", ".ott")):
                with zipfile.ZipFile(path) as package:
                    if b"<office:annotation" in package.read("content.xml"):
                        raise BridgeError(comments_refusal(os.path.basename(path)))
        except (zipfile.BadZipFile, KeyError, OSError):
            pass  # not a package LibreOffice reads either; its own load reports the damage

    def own_profile(self):
        return os.path.realpath(os.path.join(self.workdir, "profile"))

    @staticmethod
    def lock_profile(lock):
        """The profile folder named in a LibreOffice lock file, or None."""
        try:
            with open(lock, encoding="utf-8", errors="replace") as handle:
                fields = handle.read().strip().rstrip(";").split(",")
        except OSError:
            return None, None
        return fields, (to_path(fields[-1]) if fields else None)

    def remove_own_locks(self):
        """The lock files of documents this bridge's LibreOffice held: a LibreOffice that is killed or does not
        close its documents leaves them beside the user's files."""
        own = self.own_profile()
        for lock in list(self.locks):
            _, profile = self.lock_profile(lock)
            if profile and os.path.realpath(profile) == own:
                try:
                    os.unlink(lock)
                except OSError:
                    pass
        self.locks.clear()

    def check_lock(self, path):
        """LibreOffice will not open a file another LibreOffice holds (its lock file beside the file). A lock
        of this bridge's own profile was left by its earlier LibreOffice (a document open in the present one
        is found before any load), and one left by a killed bridge (its private profile is gone) is stale:
        both are removed; any other is reported."""
        lock = os.path.join(os.path.dirname(path), ".~lock." + os.path.basename(path) + "#")
        fields, profile = self.lock_profile(lock)
        if fields is None:
            return
        stale = profile and "nivora-office-" in profile and not os.path.exists(profile)
        if profile and (stale or os.path.realpath(profile) == self.own_profile()):
            try:
                os.unlink(lock)
                return
            except OSError:
                pass
        holder = next((field for field in fields[:2] if field.strip()), "")
        raise BridgeError("Файл «%s» сейчас открыт в LibreOffice%s: закрой его там и повтори" % (
            path, " (" + holder + ")" if holder else ""), "locked")

    def load(self, path, read_only=False, filter_name=None, as_template=False):
        self.ensure()
        self.refuse_comments(path)
        if not read_only and not as_template:
            self.check_lock(path)
        arguments = [pv("Hidden", True), pv("MacroExecutionMode", 0), pv("UpdateDocMode", 0)]
        if read_only:
            arguments.append(pv("ReadOnly", True))
        extension = os.path.splitext(path)[1].lower()
        if not filter_name and (extension in (".csv", ".tsv") or
                                (extension in TEXT_EXPORT_EXTENSIONS and delimited_text(path))):
            filter_name = CSV_FILTER
            arguments.append(pv("FilterOptions", csv_import_options(path)))
        if filter_name:
            arguments.append(pv("FilterName", filter_name))
        if as_template:
            arguments.append(pv("AsTemplate", True))
        try:
            model = self.desktop.loadComponentFromURL(to_url(path), "_blank", 0, tuple(arguments))
        except Exception as error:
            if is_disposed(error):
                raise self.gone()
            raise BridgeError("Файл «%s» не открылся в LibreOffice: %s" % (path, uno_message(error)))
        if model is None:
            raise BridgeError("Файл «%s» не открылся в LibreOffice: файл повреждён или его формат не "
                              "поддерживается" % path, "parse_failed")
        if own_filter(model) in PLAIN_TEXT_FILTERS and extension not in PLAIN_TEXT_EXTENSIONS and not (
                extension in TEXT_EXPORT_EXTENSIONS and looks_like_text(path)):
            # LibreOffice reads any file it cannot take as its format as plain text; a damaged .docx would
            # then be a document of random characters.
            close_quietly(model)
            raise BridgeError("Файл «%s» не открылся в LibreOffice: он повреждён или это не файл формата %s" % (
                path, extension.lstrip(".") or "без расширения"), "parse_failed")
        if not read_only and not as_template:
            self.locks.add(os.path.join(os.path.dirname(path), ".~lock." + os.path.basename(path) + "#"))
        return model


CSV_FILTER = "Text - txt - csv (StarCalc)"
# Files that are plain text by their format, and the filters LibreOffice falls back to for any file it cannot
# read as its format. An .xls is often a bank's or a register's export that is delimited text or HTML in
# fact, and those are read as such (the delimited text by the CSV rules); a damaged .xls read as text is no
# text at all.
PLAIN_TEXT_EXTENSIONS = (".txt", ".csv", ".tsv", ".text", ".log")
TEXT_EXPORT_EXTENSIONS = (".xls", ".xlt")
PLAIN_TEXT_FILTERS = ("Text", "Text (encoded)", "Text (StarWriter/Web)", "Text - txt - csv (StarCalc)")
COMPOUND_FILE_MARK = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"


def file_head(path, size):
    """The file's first `size` bytes, or None when it cannot be read."""
    try:
        with open(path, "rb") as handle:
            return handle.read(size)
    except OSError:
        return None


def text_like(head):
    """Whether a file's first bytes read as text: a UTF-16 mark, or no NUL byte and at most one control byte
    (other than tab, line ends, form feed and the DOS end mark) in a hundred. A compound file (a real .xls)
    or random bytes have a control byte in every eight or so."""
    if head.startswith((b"\xff\xfe", b"\xfe\xff")):
        return True
    if head.startswith(COMPOUND_FILE_MARK) or b"\0" in head:
        return False
    controls = sum(1 for byte in head if byte < 0x20 and byte not in (0x09, 0x0A, 0x0C, 0x0D, 0x1A))
    return controls * 100 <= len(head)


def looks_like_text(path):
    """Whether the file's first 64 KB read as text (`text_like`)."""
    head = file_head(path, 65536)
    return head is not None and text_like(head)


def delimited_text(path):
    """An export under a spreadsheet's name that is delimited text, read by the CSV rules: text of one byte a
    character (UTF-16 LibreOffice tells by its mark) that is no markup (an HTML or XML table LibreOffice reads
    by its own filters)."""
    head = file_head(path, 65536)
    if head is None or not text_like(head) or head.startswith((b"\xff\xfe", b"\xfe\xff")):
        return False
    return not head[:4096].removeprefix(b"\xef\xbb\xbf").lstrip().startswith(b"<")


# LibreOffice's numbers of the character sets a CSV file is read in.
CSV_CHARSETS = {"utf-8": 76, "windows-1251": 34, "cp866": 30}


def csv_encoding(data):
    """UTF-8 with or without its mark, else windows-1251 or cp866, whichever gives more Cyrillic letters
    (ties to windows-1251)."""
    if data.startswith(b"\xef\xbb\xbf"):
        return "utf-8"
    try:
        data.decode("utf-8")
        return "utf-8"
    except UnicodeDecodeError:
        pass

    def cyrillic(codec):
        return sum(1 for char in data.decode(codec, errors="replace") if "\u0400" <= char <= "\u04ff")

    return "cp866" if cyrillic("cp866") > cyrillic("cp1251") else "windows-1251"


def csv_delimiter(text):
    """Of semicolon, comma, tab and bar, the one with the largest smallest count (outside quotes) over the
    first ten lines that are not blank; ties to the earlier one, the semicolon when none is found."""
    lines = [line for line in text.split("\n") if line.strip()][:10]
    best, best_count = ";", 0
    for candidate in (";", ",", "\t", "|"):
        counts = []
        for line in lines:
            inside, count = False, 0
            for char in line:
                if char == '"':
                    inside = not inside
                elif char == candidate and not inside:
                    count += 1
            counts.append(count)
        smallest = min(counts) if counts else 0
        if smallest > best_count:
            best, best_count = candidate, smallest
    return best


def csv_import_options(path):
    """LibreOffice's CSV import options for a file: its delimiter, double quotes, its character set, from
    line 1. Without them LibreOffice reads the file in the system's 8-bit character set."""
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError:
        data = b""
    encoding = csv_encoding(data)
    text = data.decode({"utf-8": "utf-8-sig"}.get(encoding, encoding), errors="replace")
    return "%d,34,%d,1" % (ord(csv_delimiter(text)), CSV_CHARSETS[encoding])


def comments_refusal(name):
    return ("Документ «%s» содержит комментарии, а этот LibreOffice (пакеты -nogui, без файлов интерфейса) "
            "падает на комментариях: поставь полный LibreOffice (пакет libreoffice-writer) или работай с "
            "файлом через инструменты docx" % name)


def close_quietly(model):
    try:
        model.close(True)
    except Exception:
        try:
            model.dispose()
        except Exception:
            pass


def document_name(model):
    path = to_path(model.getURL())
    if path:
        return os.path.basename(path)
    try:
        return model.getTitle()
    except Exception:
        return "Без имени"


def resolve_document(office, kind, key, open_label, none_text, not_open_text):
    """Finds an open document by name, path or stem; a path of a file that is not open yet is opened."""
    docs = office.documents(kind)
    wanted = key.strip() if isinstance(key, str) else ""
    if not wanted:
        if not docs:
            raise BridgeError(none_text)
        model = office.active_document(kind, docs)
        office.touch(kind, model)
        return model
    candidate = os.path.abspath(os.path.expanduser(wanted))
    exists = os.path.isfile(candidate)
    if exists:
        for model in docs:
            path = existing_path(model)
            if path and os.path.samefile(path, candidate):
                office.touch(kind, model)
                return model
    if exists:
        # A file on disk that is not open yet: the agent names documents by their path here.
        model = office.load(candidate)
        if office.kind_of(model) != kind:
            close_quietly(model)
            raise BridgeError("Файл «%s» — не %s" % (candidate, open_label))
        office.documents(kind)
        office.touch(kind, model)
        return model
    last = os.path.basename(wanted.replace("\\", "/"))
    for model in docs:
        name = document_name(model)
        path = to_path(model.getURL()) or ""
        stem = os.path.splitext(name)[0]
        if same_text(name, wanted) or (path and same_text(path, wanted)) or same_text(stem, wanted) \
                or same_text(last, name):
            office.touch(kind, model)
            return model
    raise BridgeError(not_open_text % (wanted, ", ".join(document_name(m) for m in docs)), "not_found")


# ---- Word operations, on LibreOffice Writer ------------------------------------------------------------

NO_WRITER_DOCS = "В Word нет открытых документов: укажи в doc путь к файлу — мост откроет его сам"
WRITER_NOT_OPEN = "Документ «%s» не открыт в Word; открыты: %s"
PARAGRAPH_BREAK = 0  # com.sun.star.text.ControlCharacter.PARAGRAPH_BREAK
BOLD = 150.0  # com.sun.star.awt.FontWeight.BOLD

EDIT_NOTE = ("Правки внесены в открытый документ как исправления автора НИВОРА; человек принимает или отклоняет их "
             "сам. На диск не записаны — word_save по слову пользователя")
COMPARE_NOTE = "Сравнение средствами Word: третий документ со всеми различиями как исправлениями"
EDIT_KINDS = "replace, fill, insert_after, insert_before, append_paragraph, append_heading, delete_paragraph, comment"


def writer_doc(office, args, key="doc"):
    return resolve_document(office, Office.WRITER, args.get(key) if isinstance(args, dict) else None,
                            "текстовый документ", NO_WRITER_DOCS, WRITER_NOT_OPEN)


def paragraphs_of(text):
    """The paragraphs of a text in reading order, those of table cells included (as Word counts them)."""
    elements = text.createEnumeration()
    while elements.hasMoreElements():
        element = elements.nextElement()
        if element.supportsService("com.sun.star.text.Paragraph"):
            yield element
        elif element.supportsService("com.sun.star.text.TextTable"):
            for cell_name in element.getCellNames():
                yield from paragraphs_of(element.getCellByName(cell_name))


def paragraph_text(paragraph):
    return paragraph.getString().rstrip("\r\n\x07")


def statistic(model, name):
    try:
        for entry in model.getDocumentProperties().getDocumentStatistics():
            if entry.Name == name:
                return int(entry.Value)
    except Exception:
        pass
    return None


def comment_count(model):
    count = 0
    fields = model.getTextFields().createEnumeration()
    while fields.hasMoreElements():
        if fields.nextElement().supportsService("com.sun.star.text.textfield.Annotation"):
            count += 1
    return count


def is_protected_writer(model):
    try:
        return len(model.getPropertyValue("RedlineProtectionKey")) > 0
    except Exception:
        return False


def page_count(model):
    try:
        controller = model.getCurrentController()
        if controller is not None:
            return int(controller.PageCount)
    except Exception:
        pass
    return statistic(model, "PageCount")


def writer_basic(model):
    return {
        "name": document_name(model),
        "path": existing_path(model),
        "saved": not model.isModified(),
        "read_only": bool(model.isReadonly()),
        "protected": is_protected_writer(model),
    }


def writer_info(office, model, active):
    info = writer_basic(model)
    info.update({
        "track_revisions": bool(model.RecordChanges),
        "revisions": model.getRedlines().getCount(),
        "comments": comment_count(model),
        "paragraphs": sum(1 for _ in paragraphs_of(model.getText())),
        "tables": model.getTextTables().getCount(),
        "pages": page_count(model),
        "words": statistic(model, "WordCount"),
        "active": active,
    })
    return info


def op_word_docs(office, args):
    docs = office.documents(Office.WRITER)
    result = {"running": True, "version": office.version() if office.running() else "LibreOffice"}
    active = office.active_document(Office.WRITER, docs)
    result["docs"] = [writer_info(office, m, active is not None and office.uid(m) == office.uid(active)) for m in docs]
    result["active_doc"] = document_name(active) if active is not None else None
    # The documents live in a hidden LibreOffice: nobody selects anything in them.
    result["selection"] = None
    if not docs:
        result["note"] = "Открытых документов нет: укажи в doc путь к файлу — мост откроет его сам"
    return result


def op_word_resolve(office, args):
    return writer_basic(writer_doc(office, args))


def selection_paragraphs(model):
    controller = model.getCurrentController()
    selection = controller.getSelection() if controller is not None else None
    if selection is None or selection.getCount() == 0:
        return []
    area = selection.getByIndex(0)
    text = area.getText()
    found = []
    for paragraph in paragraphs_of(text):
        try:
            if text.compareRegionEnds(paragraph, area.getStart()) <= 0 and \
                    text.compareRegionStarts(paragraph, area.getEnd()) >= 0:
                found.append(paragraph)
        except Exception:
            continue
    return found


def style_display_name(model, name, cache):
    if name not in cache:
        try:
            cache[name] = model.getStyleFamilies().getByName("ParagraphStyles").getByName(name).DisplayName
        except Exception:
            cache[name] = name
    return cache[name]


def paragraph_record(model, paragraph, index, styles):
    record = {"index": index, "text": paragraph_text(paragraph)}
    try:
        record["style"] = style_display_name(model, paragraph.ParaStyleName, styles)
    except Exception:
        pass
    try:
        level = int(paragraph.OutlineLevel)
        if 1 <= level <= 9:
            record["heading"] = level
    except Exception:
        pass
    try:
        label = paragraph.ListLabelString
        if label:
            record["list"] = label
    except Exception:
        pass
    try:
        if paragraph.TextTable is not None:
            record["in_table"] = True
    except Exception:
        pass
    try:
        revisions = 0
        portions = paragraph.createEnumeration()
        while portions.hasMoreElements():
            portion = portions.nextElement()
            if portion.TextPortionType == "Redline" and portion.IsStart:
                revisions += 1
        if revisions > 0:
            record["revisions"] = revisions
    except Exception:
        pass
    return record


def op_word_read(office, args):
    model = writer_doc(office, args)
    limit = clamp(int_arg(args, "limit", 100), 1, 500)
    offset = max(0, int_arg(args, "offset", 0))
    scope = "selection" if text_arg(args, "scope").lower() == "selection" else "document"
    paragraphs = selection_paragraphs(model) if scope == "selection" else list(paragraphs_of(model.getText()))
    records = []
    styles = {}
    for position, paragraph in enumerate(paragraphs, start=1):
        if position <= offset:
            continue
        if len(records) >= limit:
            break
        records.append(paragraph_record(model, paragraph, position, styles))
    return {
        "doc": document_name(model),
        "path": existing_path(model),
        "scope": scope,
        "paragraphs": records,
        "total_paragraphs": len(paragraphs),
        "returned": len(records),
        "truncated": offset + len(records) < len(paragraphs),
        "track_revisions": bool(model.RecordChanges),
        "revisions": model.getRedlines().getCount(),
        "tables": model.getTextTables().getCount(),
    }


def search_checks(needle):
    if len(needle) > 255:
        raise BridgeError("Текст для поиска длиннее 255 знаков: Word такой поиск не выполняет — укажи короткий "
                          "уникальный фрагмент", "bad_arguments")
    if needle == "":
        raise BridgeError("Пустой текст для поиска", "bad_arguments")


def descriptor(model, needle, match_case):
    search = model.createSearchDescriptor()
    search.SearchString = needle
    search.SearchCaseSensitive = bool(match_case)
    search.SearchRegularExpression = False
    search.SearchWords = False
    search.SearchSimilarity = False
    return search


def find_range(model, needle, match_case):
    search_checks(needle)
    return model.findFirst(descriptor(model, needle, match_case))


def replace_all(model, needle, replacement, match_case):
    search_checks(needle)
    search = descriptor(model, needle, match_case)
    count = 0
    found = model.findFirst(search)
    while found is not None and count < 1000:
        text = found.getText()
        cursor = text.createTextCursorByRange(found)
        cursor.setString("")  # a tracked deletion when changes are recorded: the old text stays, struck out
        cursor.collapseToEnd()
        text.insertString(cursor, replacement, False)
        count += 1
        # Resume after the text just inserted, never from the start, so a replacement that contains the
        # searched text is not found again.
        found = model.findNext(cursor.getEnd(), search)
    return count


def paragraph_containing(model, needle):
    found = find_range(model, needle, False)
    if found is None:
        return None
    cursor = found.getText().createTextCursorByRange(found.getStart())
    cursor.gotoStartOfParagraph(False)
    cursor.gotoEndOfParagraph(True)
    return cursor


WORD_STYLE_NAMES = {"normal": "Standard", "обычный": "Standard", "title": "Title", "название": "Title",
                    "subtitle": "Subtitle", "подзаголовок": "Subtitle"}


def paragraph_style_name(model, style):
    styles = model.getStyleFamilies().getByName("ParagraphStyles")
    if isinstance(style, (int, float)) or (isinstance(style, str) and re.fullmatch(r"-?\d+", style.strip())):
        number = int(float(style))
        if number == -1:
            return "Standard"
        if -10 <= number <= -2:
            return "Heading %d" % (-1 - number)
        raise BridgeError("Встроенного стиля Word с номером %d в LibreOffice нет: задай стиль именем" % number)
    wanted = str(style).strip()
    heading = re.fullmatch(r"(?:heading|заголовок)\s*(\d)", wanted, re.IGNORECASE)
    if heading:
        return "Heading " + heading.group(1)
    alias = WORD_STYLE_NAMES.get(wanted.casefold())
    if alias and styles.hasByName(alias):
        return alias
    if styles.hasByName(wanted):
        return wanted
    for name in styles.getElementNames():
        if same_text(name, wanted) or same_text(styles.getByName(name).DisplayName, wanted):
            return name
    raise BridgeError("Стиля «%s» в документе нет" % wanted, "not_found")


def set_paragraph_style(model, cursor, style):
    if style is None or style == "":
        return
    cursor.ParaStyleName = paragraph_style_name(model, style)


def append_paragraph(model, text_value):
    text = model.getText()
    cursor = text.createTextCursor()
    cursor.gotoEnd(False)
    table = getattr(cursor, "TextTable", None)
    if table is not None:
        # A document that ends with a table has its end inside the last cell: the new paragraph goes after
        # the table, in the body.
        text.insertTextContentAfter(model.createInstance("com.sun.star.text.Paragraph"), table)
        cursor = text.createTextCursor()
        cursor.gotoEnd(False)
        text.insertString(cursor, text_value, False)
        cursor.gotoStartOfParagraph(True)
        return cursor
    text.insertControlCharacter(cursor, PARAGRAPH_BREAK, False)
    text.insertString(cursor, text_value, False)
    cursor.gotoStartOfParagraph(True)
    return cursor


def delete_paragraph(paragraph):
    text = paragraph.getText()
    cursor = text.createTextCursorByRange(paragraph.getStart())
    cursor.gotoEndOfParagraph(True)
    if not cursor.goRight(1, True):
        # The last paragraph: take the break in front of it instead.
        cursor = text.createTextCursorByRange(paragraph.getStart())
        cursor.goLeft(1, False)
        cursor.gotoRange(paragraph.getEnd(), True)
    cursor.setString("")


def insert_comment(office, model, found, author, text_value):
    if not office.has_comment_ui:
        raise BridgeError("комментарии этот LibreOffice (пакеты -nogui, без файлов интерфейса) не выдерживает — "
                          "поставь полный LibreOffice (пакет libreoffice-writer) или оставь пометку правкой текста")
    field = model.createInstance("com.sun.star.text.textfield.Annotation")
    field.Author = author
    field.Content = text_value
    found.getText().insertTextContent(found, field, True)


class UserName:
    """The author of tracked changes is LibreOffice's user name; it is set for an edit and put back after it."""

    def __init__(self, office):
        self.access = office.config("/org.openoffice.UserProfile/Data", update=True)
        self.saved = (self.access.givenname, self.access.sn)

    def set(self, author):
        self.access.givenname = author
        self.access.sn = ""
        self.access.commitChanges()

    def restore(self):
        try:
            self.access.givenname, self.access.sn = self.saved
            self.access.commitChanges()
        except Exception:
            pass


def apply_word_operation(office, model, operation, author, applied, not_found):
    kind = operation.get("op") if isinstance(operation, dict) else None
    kind_text = kind if isinstance(kind, str) else ("" if kind is None else json.dumps(kind, ensure_ascii=False))
    op = operation if isinstance(operation, dict) else {}
    if kind == "replace":
        needle = text_arg(op, "find")
        count = replace_all(model, needle, text_arg(op, "replace"), not bool(op.get("ignore_case")))
        if count == 0:
            not_found.append(needle)
        else:
            applied.append({"op": "replace", "find": needle, "count": count})
    elif kind == "fill":
        values = given(op, "values")
        if not isinstance(values, dict):
            raise BridgeError("fill: нужен values {плейсхолдер: значение}", "bad_arguments")
        for name, value in values.items():
            text_value = value if isinstance(value, str) else ("" if value is None else
                                                                json.dumps(value, ensure_ascii=False))
            count = replace_all(model, name, text_value, True)
            if count == 0:
                not_found.append(name)
            else:
                applied.append({"op": "fill", "find": name, "count": count})
    elif kind in ("insert_after", "insert_before"):
        anchor = text_arg(op, "anchor_text")
        paragraph = paragraph_containing(model, anchor)
        if paragraph is None:
            not_found.append(anchor)
            return
        text = paragraph.getText()
        if kind == "insert_after":
            cursor = text.createTextCursorByRange(paragraph.getEnd())
            text.insertControlCharacter(cursor, PARAGRAPH_BREAK, False)
            text.insertString(cursor, text_arg(op, "text"), False)
        else:
            cursor = text.createTextCursorByRange(paragraph.getStart())
            text.insertString(cursor, text_arg(op, "text"), False)
            text.insertControlCharacter(cursor, PARAGRAPH_BREAK, False)
            cursor.goLeft(1, False)
        set_paragraph_style(model, cursor, op.get("style"))
        applied.append({"op": kind, "anchor": anchor})
    elif kind == "append_paragraph":
        cursor = append_paragraph(model, text_arg(op, "text"))
        set_paragraph_style(model, cursor, op.get("style"))
        if given(op, "bold") is not None:
            cursor.CharWeight = BOLD
        applied.append({"op": "append_paragraph"})
    elif kind == "append_heading":
        level = op.get("level")
        number = int_arg(op, "level", 1)
        cursor = append_paragraph(model, text_arg(op, "text"))
        cursor.ParaStyleName = "Heading %d" % clamp(number, 1, 9)
        applied.append({"op": "append_heading", "level": level if level is not None else 1})
    elif kind == "delete_paragraph":
        needle = text_arg(op, "contains")
        paragraph = paragraph_containing(model, needle)
        if paragraph is None:
            not_found.append(needle)
            return
        delete_paragraph(paragraph)
        applied.append({"op": "delete_paragraph", "contains": needle})
    elif kind == "comment":
        anchor = text_arg(op, "anchor_text")
        found = find_range(model, anchor, False)
        if found is None:
            not_found.append(anchor)
            return
        insert_comment(office, model, found, author, text_arg(op, "text"))
        applied.append({"op": "comment", "anchor": anchor})
    else:
        raise BridgeError("Операция «%s» неизвестна: %s" % (kind_text, EDIT_KINDS), "bad_arguments")


def op_word_edit(office, args):
    model = writer_doc(office, args)
    name = document_name(model)
    if model.isReadonly():
        raise BridgeError("Документ %s открыт только для чтения (защищённый просмотр или общий доступ): правка "
                          "невозможна" % name, "refused")
    if is_protected_writer(model):
        raise BridgeError("Документ %s защищён от редактирования: снимите защиту в Word (Рецензирование → "
                          "Ограничить редактирование)" % name, "refused")
    author = text_arg(args, "author") or "НИВОРА"
    operations = args.get("operations") if isinstance(args.get("operations"), list) else []
    user = UserName(office)
    applied, not_found = [], []
    try:
        model.RecordChanges = True
        user.set(author)
        undo = model.getUndoManager()
        for number, operation in enumerate(operations, start=1):
            # Each operation is one step of the document's undo list, so a failed one is taken back whole.
            before = (len(undo.getAllUndoActionTitles()), model.isModified())
            undo.enterUndoContext("НИВОРА")
            try:
                apply_word_operation(office, model, operation, author, applied, not_found)
                undo.leaveUndoContext()
            except Exception as error:
                if is_disposed(error):
                    raise office.gone()
                take_back(model, undo, before)
                kind = operation.get("op") if isinstance(operation, dict) else None
                message = str(error) if isinstance(error, BridgeError) else uno_message(error)
                raise BridgeError("Операция %d из %d (%s) не выполнена: %s. Выполнено до неё: %d" % (
                    number, len(operations), kind if isinstance(kind, str) else "", message, len(applied)))
    finally:
        user.restore()
    return {
        "doc": name,
        "path": existing_path(model),
        "applied": applied,
        "applied_count": len(applied),
        "not_found": not_found,
        "revisions": model.getRedlines().getCount(),
        "track_revisions": bool(model.RecordChanges),
        "saved": not model.isModified(),
        "note": EDIT_NOTE,
    }


def take_back(model, undo, before):
    """Undoes the operation whose undo context is open; the document is as the operation found it. A context
    that recorded nothing is dropped as it closes, and then the step on top is an earlier operation's."""
    steps, modified = before
    try:
        undo.leaveUndoContext()
        if len(undo.getAllUndoActionTitles()) > steps:
            undo.undo()
    except Exception:
        pass
    if not modified:
        model.setModified(False)


REVISION_KINDS = {"Insert": (1, "insert"), "Delete": (2, "delete"), "Attributes": (3, "property"),
                  "Format": (3, "property"), "Style": (8, "style"), "ParagraphFormat": (10, "paragraph_property")}


def redline_text(redline):
    try:
        start = redline.RedlineStart
        cursor = start.getText().createTextCursorByRange(start)
        cursor.gotoRange(redline.RedlineEnd, True)
        return cursor.getString()
    except Exception:
        return ""


def op_word_compare(office, args):
    old, new = text_arg(args, "from"), text_arg(args, "to")
    if not old or not new:
        raise BridgeError("Нужны from (старая редакция) и to (новая)", "bad_arguments")
    for path in (old, new):
        if not os.path.exists(path):
            raise BridgeError("Файл не найден: " + path, "not_found")
    author = text_arg(args, "author") or "НИВОРА"
    keep_open = args.get("keep_open") is not False if isinstance(args, dict) else True
    output = text_arg(args, "output")
    office.refuse_comments(old)
    # The comparison is a new document made from the new revision; the old one is read from its file.
    comparison = office.load(new, as_template=True)
    user = UserName(office)
    try:
        user.set(author)
        # LibreOffice names the changes after the newer revision's author: the comparison is the agent's.
        properties = comparison.getDocumentProperties()
        properties.Author = author
        properties.ModifiedBy = author
        helper = office.smgr.createInstanceWithContext("com.sun.star.frame.DispatchHelper", office.ctx)
        helper.executeDispatch(comparison.getCurrentController().getFrame(), ".uno:CompareDocuments", "", 0,
                               props(URL=to_url(old), NoAcceptDialog=True))
    except Exception as error:
        close_quietly(comparison)
        if is_disposed(error):
            raise office.gone()
        raise
    finally:
        user.restore()
    inserted = deleted = other = 0
    changes = []
    redlines = comparison.getRedlines()
    total = redlines.getCount()
    for index in range(total):
        redline = redlines.getByIndex(index)
        code, kind = REVISION_KINDS.get(redline.RedlineType, (0, "type_" + str(redline.RedlineType)))
        if code == 1:
            inserted += 1
        elif code == 2:
            deleted += 1
        else:
            other += 1
        if len(changes) < 200 and code in (1, 2):
            changed = redline_text(redline).strip()
            if changed:
                changes.append({"kind": kind, "text": cut(changed, 300)})
    then = None
    if output:
        # Written as a copy; the comparison kept open is the one opened from the file once it is in place.
        try:
            store_copy(comparison, output, "MS Word 2007 XML")
        finally:
            close_quietly(comparison)
        if keep_open:
            then = {"op": "word.resolve", "args": {"doc": output}}
    elif not keep_open:
        close_quietly(comparison)
    else:
        office.touch(Office.WRITER, comparison)
    reply = {
        "from": old, "to": new, "path": output or None, "revisions": total,
        "inserted": inserted, "deleted": deleted, "other": other, "changes": changes,
        "changes_truncated": len(changes) < inserted + deleted, "open_in_word": keep_open, "note": COMPARE_NOTE,
    }
    if then:
        reply["then"] = then
    return reply


WRITER_FILTERS = {"docx": "MS Word 2007 XML", "doc": "MS Word 97", "odt": "writer8", "rtf": "Rich Text Format"}


def own_filter(model):
    for argument in model.getArgs():
        if argument.Name == "FilterName" and argument.Value:
            return argument.Value
    return "Calc MS Excel 2007 XML" if Office.kind_of(model) == Office.CALC else "MS Word 2007 XML"


def store_in_place(model, path):
    """The document written over its own file, with the filter it was read with (LibreOffice keeps the options
    it was read with, a CSV file's delimiter and character set), on the route of a copy."""
    store_copy(model, path, own_filter(model))


def op_word_save(office, args):
    model = writer_doc(office, args)
    fmt = (text_arg(args, "format") or "docx").lower()
    output = text_arg(args, "output")
    name = document_name(model)
    if fmt == "pdf":
        if not output:
            path = existing_path(model)
            if path is None:
                raise BridgeError("Документ ещё не сохранён: укажи output для PDF")
            output = os.path.splitext(path)[0] + ".pdf"
        store_copy(model, output, "writer_pdf_Export")
        path = existing_path(model)
        return {"saved": output, "format": "pdf", "doc": name, "read_from": [path] if path else []}
    if fmt != "docx":
        raise BridgeError("Формат «%s» не поддерживается: docx или pdf" % fmt, "bad_arguments")
    path = existing_path(model)
    if output and not (path and os.path.exists(output) and os.path.samefile(path, output)):
        # Written as a copy; once the core has put it in place, the document is taken up from the new
        # file (then.relink), so a save that fails leaves the document open as it was.
        store_copy(model, output, "MS Word 2007 XML")
        return {"saved": output, "format": "docx", "doc": name, "read_from": [path] if path else [],
                "note": "Открытый документ теперь связан с новым файлом; прежний файл не изменён",
                "then": {"op": "word.placed", "args": {"doc": args.get("doc"), "relink": output}}}
    if path is None:
        raise BridgeError("Документ ещё не сохранён ни в один файл: укажи output")
    store_in_place(model, path)
    return {"saved": path, "format": "docx", "doc": name, "read_from": [path],
            "then": {"op": "word.placed", "args": {"doc": args.get("doc")}}}


def op_word_placed(office, args):
    """After the core has put a saved file in place: the document is the file's (relink: closed and opened
    again from the new file; else marked as saved)."""
    return document_placed(office, Office.WRITER, writer_doc(office, args), args)


def op_placed(office, args):
    return document_placed(office, Office.CALC, calc_doc(office, args), args)


def document_placed(office, kind, model, args):
    relink = text_arg(args, "relink")
    if relink:
        close_quietly(model)
        model = office.load(relink)
        office.documents(kind)
        office.touch(kind, model)
        return {"doc" if kind == Office.WRITER else "book": document_name(model)}
    model.setModified(False)
    return {"saved_flag": not model.isModified()}


def store_copy(model, output, filter_name, options=None, filter_data=None):
    """Writes the file in a hidden folder beside the target, so a failed export leaves no half-written file
    (LibreOffice may also add the sheet's name to a CSV file's name). Where the core named the folder, the
    file stays there and the reply names it (`staged`): the core checks it and renames it over the target,
    and removes the folder when the call ends, even after a kill at its time limit. Otherwise the file is
    renamed here. The path the file is at now."""
    folder = os.path.dirname(os.path.abspath(output))
    staging = os.path.join(folder, STAGING_NAME[0] or ".nivora-save-" + secrets.token_hex(8))
    os.mkdir(staging, 0o700)
    placed = None
    arguments = [pv("FilterName", filter_name), pv("Overwrite", True)]
    if options is not None:
        arguments.append(pv("FilterOptions", options))
    if filter_data is not None:
        arguments.append(pv("FilterData", uno.Any("[]com.sun.star.beans.PropertyValue", tuple(filter_data))))
    try:
        uno.invoke(model, "storeToURL", (to_url(os.path.join(staging, os.path.basename(output))),
                                         uno.Any("[]com.sun.star.beans.PropertyValue", tuple(arguments))))
        written = sorted(os.listdir(staging))
        if len(written) != 1:
            raise BridgeError("LibreOffice не записал файл %s" % output)
        if STAGING_NAME[0]:
            placed = os.path.join(staging, written[0])
            STAGED[0] = placed
            return placed
        os.replace(os.path.join(staging, written[0]), output)
        return output
    finally:
        if placed is None:
            for name in os.listdir(staging):
                os.unlink(os.path.join(staging, name))
            os.rmdir(staging)


def op_word_copy(office, args):
    model = writer_doc(office, args)
    output = text_arg(args, "output")
    if not output:
        raise BridgeError("Нужен output — куда положить копию документа", "bad_arguments")
    # The copy is the open document as it stands, unsaved edits, headers and footers included.
    store_copy(model, output, "MS Word 2007 XML")
    return {"copied": output, "doc": document_name(model)}


def printer_name(model):
    for entry in model.getPrinter():
        if entry.Name == "Name":
            return entry.Value or ""
    return ""


def print_document(model, copies, pages):
    printer = printer_name(model)
    if not printer:
        raise BridgeError("Принтер не найден: в системе нет принтера по умолчанию (CUPS)", "not_found")
    options = [pv("CopyCount", copies), pv("Wait", True)]
    if pages:
        options.append(pv("Pages", pages))
    model.print(tuple(options))
    return printer


def op_word_print(office, args):
    model = writer_doc(office, args)
    copies = clamp(int_arg(args, "copies", 1), 1, 20)
    pages = text_arg(args, "pages") or None
    printer = print_document(model, copies, pages)
    return {"printed": document_name(model), "pages": pages, "copies": copies, "printer": printer}


def close_saved(office, model, kind, never_saved):
    """Saves and closes a document that has a file; its name, its path and how many of its kind are left."""
    path = existing_path(model)
    if path is None:
        raise BridgeError(never_saved)
    name = document_name(model)
    store_in_place(model, path)
    model.setModified(False)
    model.close(True)
    return name, path, len(office.documents(kind))


def op_word_close(office, args):
    name, path, left = close_saved(office, writer_doc(office, args, key="document"), Office.WRITER,
                                   "Документ ни разу не сохранён на диск: сначала word_save с output")
    return {"closed": name, "path": path, "saved": True, "documents_left": left, "word_quit": quit_if_idle(office)}


def quit_if_idle(office):
    """With no document of any kind left, the bridge's LibreOffice is ended (the next call starts a new one)."""
    if office.documents(Office.WRITER) or office.documents(Office.CALC):
        return False
    office.stop()
    return True


# ---- Excel operations, on LibreOffice Calc -------------------------------------------------------------

NO_BOOKS = "В Excel нет открытых книг: укажи в book путь к файлу — мост откроет его сам"
BOOK_NOT_OPEN = "Книга «%s» не открыта в Excel; открыты: %s"
APPLY_NOTE = "Правки в открытой книге; на диск не записаны — excel_save по слову пользователя"
PIVOT_NOTE = "Сводная на новом листе открытой книги; на диск не записана — excel_save по слову пользователя"
CHART_NOTE = "Диаграмма в открытой книге; на диск не записана — excel_save по слову пользователя"
# Excel's codes of cell errors (CVErr values) by the error LibreOffice reports for a cell.
EXCEL_ERRORS = {532: -2146826281, 519: -2146826273, 524: -2146826265, 525: -2146826259, 503: -2146826252,
                32767: -2146826246, 504: -2146826273, 521: -2146826288}


def calc_doc(office, args):
    return resolve_document(office, Office.CALC, args.get("book") if isinstance(args, dict) else None,
                            "книга Excel", NO_BOOKS, BOOK_NOT_OPEN)


def column_letter(number):
    letters = ""
    while number > 0:
        number, rest = divmod(number - 1, 26)
        letters = chr(65 + rest) + letters
    return letters


def column_index(value):
    if isinstance(value, (int, float)):
        return int(value)
    text = str(value).strip().upper()
    if re.fullmatch(r"\d+", text):
        return int(text)
    number = 0
    for char in text:
        number = number * 26 + (ord(char) - 64)
    return number


def address_text(address):
    """A range address as Excel writes it, without dollar signs: A1 or A1:F20."""
    start = "%s%d" % (column_letter(address.StartColumn + 1), address.StartRow + 1)
    if address.StartColumn == address.EndColumn and address.StartRow == address.EndRow:
        return start
    return "%s:%s%d" % (start, column_letter(address.EndColumn + 1), address.EndRow + 1)


def used_range(sheet):
    cursor = sheet.createCursor()
    cursor.gotoStartOfUsedArea(False)
    cursor.gotoEndOfUsedArea(True)
    return cursor


def sheet_info(sheet):
    address = used_range(sheet).getRangeAddress()
    return {
        "name": sheet.getName(),
        "rows": address.EndRow - address.StartRow + 1,
        "columns": address.EndColumn - address.StartColumn + 1,
        "used_range": address_text(address),
        "visible": bool(sheet.IsVisible),
        "protected": bool(sheet.isProtected()),
    }


def active_sheet(model):
    controller = model.getCurrentController()
    if controller is not None:
        return controller.getActiveSheet()
    return model.getSheets().getByIndex(0)


def book_basic(model):
    return {"name": document_name(model), "path": existing_path(model), "saved": not model.isModified(),
            "read_only": bool(model.isReadonly())}


def book_info(model, active):
    info = book_basic(model)
    sheets = model.getSheets()
    info.update({
        "protected_structure": bool(model.isProtected()),
        "active": active,
        "active_sheet": active_sheet(model).getName(),
        "sheets": [sheet_info(sheets.getByIndex(i)) for i in range(sheets.getCount())],
    })
    return info


def op_books(office, args):
    books = office.documents(Office.CALC)
    active = office.active_document(Office.CALC, books)
    result = {"running": True, "version": office.version() if office.running() else "LibreOffice",
              "books": [book_info(m, active is not None and office.uid(m) == office.uid(active)) for m in books],
              "active_book": document_name(active) if active is not None else None,
              "selection": None, "protected_view": []}
    if active is not None:
        try:
            selection = active.getCurrentController().getSelection()
            address = selection.getRangeAddress()
            result["selection"] = {"sheet": active.getSheets().getByIndex(address.Sheet).getName(),
                                   "address": address_text(address)}
        except Exception:
            pass
    if not books:
        result["note"] = "Открытых книг нет: укажи в book путь к файлу — мост откроет его сам"
    return result


def op_resolve(office, args):
    return book_basic(calc_doc(office, args))


def resolve_sheet(model, args):
    wanted = text_arg(args, "sheet").strip() if not isinstance(args.get("sheet"), (int, float)) else \
        str(int(args.get("sheet")))
    sheets = model.getSheets()
    if not wanted:
        return active_sheet(model)
    for index in range(sheets.getCount()):
        sheet = sheets.getByIndex(index)
        if same_text(sheet.getName(), wanted):
            return sheet
    if re.fullmatch(r"\d+", wanted) and 1 <= int(wanted) <= sheets.getCount():
        return sheets.getByIndex(int(wanted) - 1)
    raise BridgeError("Листа «%s» нет в книге %s; листы: %s" % (
        wanted, document_name(model), ", ".join(sheets.getByIndex(i).getName() for i in range(sheets.getCount()))),
        "not_found")


class Formulas:
    """Formulas cross the wire in Excel's English notation; LibreOffice's parser reads and writes it."""

    def __init__(self, model):
        self.parser = model.createInstance("com.sun.star.sheet.FormulaParser")
        mapper = model.createInstance("com.sun.star.sheet.FormulaOpCodeMapper")
        language = constant("com.sun.star.sheet.FormulaLanguage.OOXML")
        self.parser.OpCodeMap = tuple(mapper.getAvailableMappings(
            language, constant("com.sun.star.sheet.FormulaMapGroup.SPECIAL"))) + tuple(mapper.getAvailableMappings(
                language, constant("com.sun.star.sheet.FormulaMapGroup.ALL_EXCEPT_SPECIAL")))
        self.parser.FormulaConvention = constant("com.sun.star.sheet.AddressConvention.XL_OOX")
        self.parser.CompileEnglish = True

    def write(self, cell, formula):
        text = formula[1:] if formula.startswith("=") else formula
        cell.setTokens(self.parser.parseFormula(text, cell.getCellAddress()))
        if cell.getError() == 501 or cell.getError() == 509:  # a formula LibreOffice could not read at all
            raise BridgeError("формула «%s» не разобрана" % formula)

    def read(self, cell):
        return "=" + self.parser.printFormula(cell.getTokens(), cell.getCellAddress())


def set_cell_value(formulas, cell, value):
    if value is None:
        cell.clearContents(constant("com.sun.star.sheet.CellFlags.VALUE") |
                           constant("com.sun.star.sheet.CellFlags.STRING") |
                           constant("com.sun.star.sheet.CellFlags.DATETIME") |
                           constant("com.sun.star.sheet.CellFlags.FORMULA"))
    elif isinstance(value, str) and value.startswith("="):
        formulas.write(cell, value)
    elif isinstance(value, bool):
        formulas.write(cell, "=TRUE()" if value else "=FALSE()")
    elif isinstance(value, (int, float)):
        cell.setValue(float(value))
    elif isinstance(value, str):
        cell.setString(value)
    else:
        cell.setString(json.dumps(value, ensure_ascii=False))


def set_grid(formulas, sheet, start_column, start_row, rows):
    written = 0
    for r, row in enumerate(rows):
        values = row if isinstance(row, list) else [row]
        for c, value in enumerate(values):
            set_cell_value(formulas, sheet.getCellByPosition(start_column + c, start_row + r), value)
            written += 1
    return written


def date_text(serial, model):
    null = model.NullDate
    base = time.mktime((null.Year, null.Month, null.Day, 0, 0, 0, 0, 0, -1))
    days = int(serial // 1)
    seconds = int(round((serial - days) * 86400))
    stamp = time.localtime(base + days * 86400 + 43200)  # noon keeps daylight saving out of the day count
    if seconds == 0:
        return "%04d-%02d-%02d" % (stamp.tm_year, stamp.tm_mon, stamp.tm_mday)
    if seconds >= 86400:
        seconds = 86399
    return "%04d-%02d-%02dT%02d:%02d:%02d" % (stamp.tm_year, stamp.tm_mon, stamp.tm_mday, seconds // 3600,
                                              (seconds // 60) % 60, seconds % 60)


def grid_rows(model, area):
    """The values of a range as rows of JSON values, dates, booleans and error codes as Excel gives them."""
    data = [list(row) for row in area.getDataArray()]
    address = area.getRangeAddress()
    types = {}

    def mark(ranges, kind):
        if ranges is None:
            return
        for part in ranges.getRangeAddresses():
            for row in range(part.StartRow, part.EndRow + 1):
                for column in range(part.StartColumn, part.EndColumn + 1):
                    types[(row - address.StartRow, column - address.StartColumn)] = kind

    flags = "com.sun.star.sheet.CellFlags."
    mark(area.queryEmptyCells(), "empty")
    mark(area.queryContentCells(constant(flags + "DATETIME")), "date")
    mark(area.queryFormulaCells(constant("com.sun.star.sheet.FormulaResult.ERROR")), "error")
    formats = model.getNumberFormats()
    boolean = constant("com.sun.star.util.NumberFormat.LOGICAL")
    for (r, c), kind in list(types.items()):
        value = data[r][c]
        if kind == "empty":
            data[r][c] = None
        elif kind == "date" and isinstance(value, float):
            data[r][c] = date_text(value, model)
        elif kind == "error":
            cell = area.getCellByPosition(c, r)
            data[r][c] = "#ОШИБКА(%d)" % EXCEL_ERRORS.get(cell.getError(), -2146826273)
    # Booleans are numbers with a logical format in LibreOffice: only the formats of number cells are read.
    sheet = area.getSpreadsheet()
    for ranges in (area.queryContentCells(constant(flags + "VALUE")),
                   area.queryFormulaCells(constant("com.sun.star.sheet.FormulaResult.VALUE"))):
        for part in ranges.getRangeAddresses():
            block = sheet.getCellRangeByPosition(part.StartColumn, part.StartRow, part.EndColumn, part.EndRow)
            key = block.NumberFormat  # -1 when the cells of the block differ
            if key != -1 and not formats.getByKey(key).Type & boolean:
                continue
            for row in range(part.StartRow, part.EndRow + 1):
                for column in range(part.StartColumn, part.EndColumn + 1):
                    r, c = row - address.StartRow, column - address.StartColumn
                    cell_key = key if key != -1 else sheet.getCellByPosition(column, row).NumberFormat
                    if formats.getByKey(cell_key).Type & boolean and isinstance(data[r][c], float):
                        data[r][c] = data[r][c] != 0
    for row in data:
        for index, value in enumerate(row):
            if isinstance(value, float) and value.is_integer() and abs(value) < 2 ** 53:
                row[index] = int(value)
    return data


def op_read(office, args):
    model = calc_doc(office, args)
    sheet = resolve_sheet(model, args)
    limit = clamp(int_arg(args, "limit", 200), 1, 2000)
    offset = max(0, int_arg(args, "offset", 0))
    wanted = text_arg(args, "range").strip()
    page = None
    if wanted.lower() == "selection":
        area = model.getCurrentController().getSelection()
        address = area.getRangeAddress()
        sheet = model.getSheets().getByIndex(address.Sheet)
    elif wanted:
        try:
            area = sheet.getCellRangeByName(wanted)
        except Exception:
            raise BridgeError("Диапазон «%s» не понят: нужен адрес вида A1 или A1:F20" % wanted)
    else:
        used = used_range(sheet).getRangeAddress()
        total = used.EndRow - used.StartRow + 1
        if offset >= total:
            return {"book": document_name(model), "sheet": sheet.getName(), "range": address_text(used),
                    "rows": [], "row_numbers": [], "total_rows": total, "returned": 0, "truncated": False}
        first = used.StartRow + offset
        last = min(used.StartRow + offset + limit, used.StartRow + total) - 1
        area = sheet.getCellRangeByPosition(used.StartColumn, first, used.EndColumn, last)
        page = total
    address = area.getRangeAddress()
    rows = address.EndRow - address.StartRow + 1
    columns = address.EndColumn - address.StartColumn + 1
    if rows * columns > 50000:
        raise BridgeError("Диапазон %s — %d ячеек; читай частями (limit/offset или меньший range)" % (
            address_text(address), rows * columns))
    values = grid_rows(model, area)
    result = {
        "book": document_name(model), "sheet": sheet.getName(), "range": address_text(address),
        "columns": [column_letter(address.StartColumn + 1 + i) for i in range(columns)],
        "rows": values, "row_numbers": [address.StartRow + 1 + i for i in range(rows)], "returned": rows,
    }
    if page is not None:
        used = used_range(sheet).getRangeAddress()
        result["total_rows"] = page
        result["truncated"] = address.EndRow < used.EndRow
    if args.get("formulas") is True:
        formulas = Formulas(model)
        found = {}
        cells = area.queryContentCells(constant("com.sun.star.sheet.CellFlags.FORMULA"))
        for part in cells.getRangeAddresses():
            for row in range(part.StartRow, part.EndRow + 1):
                for column in range(part.StartColumn, part.EndColumn + 1):
                    cell = sheet.getCellByPosition(column, row)
                    found["%s%d" % (column_letter(column + 1), row + 1)] = formulas.read(cell)
        result["formulas"] = found
    return result


def number_format_key(model, code):
    formats = model.getNumberFormats()
    locale = uno.createUnoStruct("com.sun.star.lang.Locale")
    locale.Language, locale.Country = "en", "US"
    key = formats.queryKey(code, locale, False)
    if key == -1:
        try:
            key = formats.addNew(code, locale)
        except Exception as error:
            raise BridgeError("Формат чисел «%s» не принят: %s" % (code, uno_message(error)))
    return key


def set_number_format(model, area, code):
    area.NumberFormat = number_format_key(model, code)


def bgr_color(text):
    """#RRGGBB as LibreOffice's colour number (0xRRGGBB); checked as the Excel form is."""
    digits = str(text).lstrip("#")
    if len(digits) != 6:
        raise BridgeError("Цвет задаётся как #RRGGBB, получено «%s»" % text)
    try:
        return int(digits, 16)
    except ValueError:
        raise BridgeError("Цвет задаётся как #RRGGBB, получено «%s»" % text)


def rows_range(sheet, first, last):
    return sheet.getRows(), first - 1, last - first + 1


def apply_excel_operation(office, model, formulas, operation):
    kind = operation.get("op") if isinstance(operation, dict) else None
    op = operation if isinstance(operation, dict) else {}
    sheets = model.getSheets()
    if kind == "add_sheet":
        name = text_arg(op, "name") or unique_sheet_name(model, "Лист")
        sheets.insertNewByName(name, sheets.getCount())
        return name
    sheet = resolve_sheet(model, op)
    name = sheet.getName()
    if sheet.isProtected() and kind not in ("rename_sheet", "delete_sheet"):
        raise BridgeError("Лист «%s» защищён: снимите защиту в Excel, иначе правка невозможна" % name)
    count = max(1, int_arg(op, "count", 1))
    if kind == "set_cell":
        cell = sheet.getCellRangeByName(text_arg(op, "cell"))
        formula = given(op, "formula")
        if formula is not None:
            formulas.write(cell, str(formula))
        else:
            set_cell_value(formulas, cell, op.get("value"))
        return "%s!%s" % (name, text_arg(op, "cell"))
    if kind == "set_range":
        start = sheet.getCellRangeByName(text_arg(op, "start")).getCellAddress()
        written = set_grid(formulas, sheet, start.Column, start.Row, op.get("rows") or [])
        return "%s!%s (%d ячеек)" % (name, text_arg(op, "start"), written)
    if kind == "append_rows":
        row = first_free_row(sheet)
        written = set_grid(formulas, sheet, 0, row, op.get("rows") or [])
        return "%s!A%d (%d ячеек)" % (name, row + 1, written)
    if kind in ("insert_rows", "delete_rows"):
        at = int_arg(op, "at", 1)
        rows = sheet.getRows()
        if kind == "insert_rows":
            rows.insertByIndex(at - 1, count)
        else:
            rows.removeByIndex(at - 1, count)
        return "%s строки %d-%d" % (name, at, at + count - 1)
    if kind in ("insert_columns", "delete_columns"):
        at = column_index(op.get("at") if op.get("at") is not None else 1)
        columns = sheet.getColumns()
        if kind == "insert_columns":
            columns.insertByIndex(at - 1, count)
        else:
            columns.removeByIndex(at - 1, count)
        return "%s колонки %s-%s" % (name, column_letter(at), column_letter(at + count - 1))
    if kind == "set_number_format":
        set_number_format(model, sheet.getCellRangeByName(text_arg(op, "range")), text_arg(op, "format"))
        return "%s!%s" % (name, text_arg(op, "range"))
    if kind == "set_style":
        area = sheet.getCellRangeByName(text_arg(op, "range"))
        if isinstance(op.get("bold"), bool):
            area.CharWeight = BOLD if op["bold"] else 100.0
        if isinstance(op.get("italic"), bool):
            area.CharPosture = enum("com.sun.star.awt.FontSlant", "ITALIC" if op["italic"] else "NONE")
        if isinstance(op.get("wrap"), bool):
            area.IsTextWrapped = op["wrap"]
        if given(op, "size") is not None:
            area.CharHeight = float(op["size"])
        if given(op, "fill") is not None:
            area.CellBackColor = bgr_color(op["fill"])
        if given(op, "font_color") is not None:
            area.CharColor = bgr_color(op["font_color"])
        return "%s!%s" % (name, text_arg(op, "range"))
    if kind == "set_column_width":
        column = sheet.getColumns().getByIndex(column_index(op.get("column")) - 1)
        # Excel's width unit is one character of the standard font: about 7 pixels plus 5 of padding at 96 dpi.
        units = float(op.get("width") or 0)
        column.Width = int(round((units * 7 + 5) / 96 * 2540))
        return "%s колонка %s" % (name, op.get("column") if isinstance(op.get("column"), str) else
                                  json.dumps(op.get("column")))
    if kind == "autofilter":
        address = sheet.getCellRangeByName(text_arg(op, "range")).getRangeAddress()
        unnamed = model.getPropertyValue("UnnamedDatabaseRanges")
        index = address.Sheet
        if unnamed.hasByTable(index):
            unnamed.getByTable(index).AutoFilter = False
        unnamed.setByTable(address)
        unnamed.getByTable(index).AutoFilter = True
        return "%s!%s" % (name, text_arg(op, "range"))
    if kind == "freeze":
        controller = model.getCurrentController()
        controller.setActiveSheet(sheet)
        rows, cols = int_arg(op, "rows", 0), int_arg(op, "cols", 0)
        controller.freezeAtPosition(cols, rows)
        return "%s закрепление %dx%d" % (name, rows, cols)
    if kind == "rename_sheet":
        new_name = text_arg(op, "name")
        sheet.setName(new_name)
        return new_name
    if kind == "delete_sheet":
        if sheets.getCount() == 1:
            raise BridgeError("Единственный лист удалить нельзя")
        sheets.removeByName(name)
        return text_arg(op, "sheet") if not isinstance(op.get("sheet"), (int, float)) else str(op.get("sheet"))
    if kind == "merge":
        sheet.getCellRangeByName(text_arg(op, "range")).merge(True)
        return "%s!%s" % (name, text_arg(op, "range"))
    raise BridgeError("Операция «%s» неизвестна" % (kind if isinstance(kind, str) else ""), "bad_arguments")


def first_free_row(sheet):
    used = used_range(sheet).getRangeAddress()
    column = sheet.getCellRangeByPosition(0, 0, 0, used.EndRow)
    data = column.getDataArray()
    for row in range(len(data) - 1, -1, -1):
        if data[row][0] != "":
            return row + 1
    return 0


def op_apply(office, args):
    model = calc_doc(office, args)
    if model.isReadonly():
        raise BridgeError("Книга %s открыта только для чтения (общий доступ или защищённый просмотр): правка "
                          "невозможна" % document_name(model))
    operations = args.get("operations") if isinstance(args.get("operations"), list) else []
    formulas = Formulas(model)
    done = []
    for index, operation in enumerate(operations, start=1):
        kind = operation.get("op") if isinstance(operation, dict) else None
        try:
            target = apply_excel_operation(office, model, formulas, operation)
        except Exception as error:
            if is_disposed(error):
                raise office.gone()
            message = str(error) if isinstance(error, BridgeError) else uno_message(error)
            raise BridgeError("Операция %d из %d (%s) не выполнена: %s. Выполнено до неё: %d" % (
                index, len(operations), kind if isinstance(kind, str) else "", message, len(done)))
        done.append({"op": kind, "target": target})
    return {"book": document_name(model), "path": existing_path(model), "applied": len(done), "operations": done,
            "saved": not model.isModified(), "note": APPLY_NOTE}


CALC_FILTERS = {".xlsx": "Calc MS Excel 2007 XML", ".xlsm": "Calc MS Excel 2007 VBA XML", ".xls": "MS Excel 97",
                ".ods": "calc8"}


def csv_options(sheet_number):
    # Comma, double quotes, UTF-8 (76), from line 1, …, cells as shown, and the number of the one sheet.
    return "44,34,76,1,,0,false,true,true,false,false,%d" % sheet_number


def sheet_number(model, sheet):
    sheets = model.getSheets()
    for index in range(sheets.getCount()):
        if sheets.getByIndex(index).getName() == sheet.getName():
            return index + 1
    return 1


def op_save(office, args):
    model = calc_doc(office, args)
    fmt = text_arg(args, "format").lower() or "xlsx"
    output = text_arg(args, "output")
    name = document_name(model)
    path = existing_path(model)
    read_from = [path] if path else []
    if fmt == "pdf":
        if not output:
            if path is None:
                raise BridgeError("Книга ещё не сохранена: укажи output для PDF")
            output = os.path.splitext(path)[0] + ".pdf"
        if given(args, "sheet") is not None:
            sheet = resolve_sheet(model, args)
            store_copy(model, output, "calc_pdf_Export", filter_data=[pv("Selection", used_range(sheet))])
        else:
            store_copy(model, output, "calc_pdf_Export")
        return {"saved": output, "format": "pdf", "book": name, "read_from": read_from}
    if fmt == "csv":
        if not output:
            if path is None:
                raise BridgeError("Книга ещё не сохранена: укажи output для CSV")
            output = os.path.splitext(path)[0] + ".csv"
        sheet = resolve_sheet(model, args)
        store_copy(model, output, "Text - txt - csv (StarCalc)", csv_options(sheet_number(model, sheet)))
        return {"saved": output, "format": "csv", "book": name, "sheet": sheet.getName(), "read_from": read_from}
    if fmt != "xlsx":
        raise BridgeError("Формат «%s» не поддерживается: xlsx, pdf или csv" % fmt, "bad_arguments")
    if output and not (path and os.path.exists(output) and os.path.samefile(path, output)):
        extension = os.path.splitext(output)[1].lower()
        store_copy(model, output, CALC_FILTERS.get(extension, "Calc MS Excel 2007 XML"))
        return {"saved": output, "format": "xlsx", "book": name, "read_from": read_from,
                "note": "Копия книги; открытая книга осталась связана с прежним файлом"}
    if path is None:
        raise BridgeError("Книга ещё не сохранена ни в один файл: укажи output")
    store_in_place(model, path)
    return {"saved": path, "format": "xlsx", "book": name, "read_from": read_from,
            "then": {"op": "excel.placed", "args": {"book": args.get("book")}}}


def op_close(office, args):
    name, path, left = close_saved(office, calc_doc(office, args), Office.CALC,
                                   "Книга ни разу не сохранена на диск: сначала excel_save с output")
    return {"closed": name, "path": path, "saved": True, "books_left": left, "excel_quit": quit_if_idle(office)}


def op_copy(office, args):
    model = calc_doc(office, args)
    output = text_arg(args, "output")
    if not output:
        raise BridgeError("Нужен output — куда положить копию книги", "bad_arguments")
    extension = os.path.splitext(output)[1].lower()
    filter_name = CALC_FILTERS.get(extension) or own_filter(model)
    store_copy(model, output, filter_name)
    return {"copied": output, "book": document_name(model)}


def op_print(office, args):
    model = calc_doc(office, args)
    sheet = resolve_sheet(model, args)
    copies = clamp(int_arg(args, "copies", 1), 1, 20)
    wanted = text_arg(args, "range") or None
    area = sheet.getCellRangeByName(wanted).getRangeAddress() if wanted else used_range(sheet).getRangeAddress()
    sheets = model.getSheets()
    kept = []
    # Calc prints the print areas of every sheet: for this print only the one range counts.
    for index in range(sheets.getCount()):
        other = sheets.getByIndex(index)
        kept.append((other, other.getPrintAreas()))
        other.setPrintAreas(() if other.getName() != sheet.getName() else (area,))
    try:
        printer = print_document(model, copies, None)
    finally:
        for other, areas in kept:
            other.setPrintAreas(areas)
    return {"printed": "%s!%s" % (document_name(model), sheet.getName()), "range": wanted, "copies": copies,
            "printer": printer}


# ---- pivot tables and charts ---------------------------------------------------------------------------

PIVOT_FUNCTIONS = {"": "SUM", "sum": "SUM", "count": "COUNT", "count_nums": "COUNTNUMS", "avg": "AVERAGE",
                   "average": "AVERAGE", "max": "MAX", "min": "MIN", "product": "PRODUCT"}
PIVOT_LABELS = {"SUM": "Sum", "COUNT": "Count", "COUNTNUMS": "Count", "AVERAGE": "Mean", "MAX": "Max", "MIN": "Min",
                "PRODUCT": "Product"}
CHART_TYPES = {"": ("BarDiagram", False, False, False), "column": ("BarDiagram", False, False, False),
               "column_stacked": ("BarDiagram", False, True, False), "bar": ("BarDiagram", True, False, False),
               "bar_stacked": ("BarDiagram", True, True, False), "line": ("LineDiagram", False, False, False),
               "line_markers": ("LineDiagram", False, False, True), "pie": ("PieDiagram", False, False, False),
               "doughnut": ("DonutDiagram", False, False, False), "area": ("AreaDiagram", False, False, False),
               "scatter": ("XYDiagram", False, False, True)}


def unique_sheet_name(model, base):
    stem = base[:31]
    names = [n.casefold() for n in model.getSheets().getElementNames()]
    candidate = stem
    number = 1
    while candidate.casefold() in names:
        number += 1
        suffix = " %d" % number
        candidate = stem[:31 - len(suffix)] + suffix
    return candidate


def as_list(value):
    if value is None or value == "":
        return []
    return value if isinstance(value, list) else [value]


def pivot_function(name):
    key = (name or "").lower() if isinstance(name, str) else ""
    if key not in PIVOT_FUNCTIONS:
        raise BridgeError("Функция сводной «%s» неизвестна: sum, count, count_nums, avg, max, min, product" % name)
    return PIVOT_FUNCTIONS[key]


def pivot_field(fields, wanted):
    target = str(wanted).strip()
    names = []
    for index in range(fields.getCount()):
        field = fields.getByIndex(index)
        if field.getName() == "Data":
            continue
        names.append(field.getName())
        if same_text(field.getName().strip(), target):
            return field
    raise BridgeError("Поля «%s» нет в шапке источника; поля: %s" % (wanted, ", ".join(names)))


def book_to_build_in(office, args, what):
    """The book, its name and the source sheet of a pivot table or a chart; a read-only book is refused."""
    model = calc_doc(office, args)
    name = document_name(model)
    if model.isReadonly():
        raise BridgeError("Книга %s открыта только для чтения: %s" % (name, what))
    return model, name, resolve_sheet(model, args)


def op_pivot(office, args):
    model, name, sheet = book_to_build_in(office, args, "сводную построить нельзя")
    wanted = text_arg(args, "range")
    source = sheet.getCellRangeByName(wanted) if wanted else used_range(sheet)
    address = source.getRangeAddress()
    if address.EndRow - address.StartRow + 1 < 2:
        raise BridgeError("В источнике %s меньше двух строк: нужна шапка и хотя бы одна строка данных" %
                          address_text(address))
    rows, columns, values = as_list(args.get("rows")), as_list(args.get("columns")), as_list(args.get("values"))
    if not rows and not columns:
        raise BridgeError("Нужны rows (поля строк сводной) или columns (поля колонок)")
    if not values:
        raise BridgeError("Нужен values: список {field, func}")
    header = source.getCellRangeByPosition(0, 0, address.EndColumn - address.StartColumn, 0).getDataArray()[0]
    for offset, title in enumerate(header):
        if str(title).strip() == "":
            raise BridgeError("В шапке источника пустая ячейка %s%d: сводной нужны имена всех колонок — задай range "
                              "с полной шапкой" % (column_letter(address.StartColumn + offset + 1),
                                                   address.StartRow + 1))
    sheets = model.getSheets()
    target_name = unique_sheet_name(model, text_arg(args, "target_sheet") or "Сводная")
    sheets.insertNewByName(target_name, sheets.getCount())
    target = sheets.getByName(target_name)
    table_name = text_arg(args, "name") or "Сводная_" + time.strftime("%H%M%S")
    captions = []
    renamed = []  # (the data field's number, its caption)
    try:
        tables = target.getDataPilotTables()
        descriptor_ = tables.createDataPilotDescriptor()
        descriptor_.setSourceRange(address)
        descriptor_.ShowFilterButton = False  # Excel's table starts with its header, not a filter row
        fields = descriptor_.getDataPilotFields()
        for wanted_field, orientation in [(f, "ROW") for f in rows] + [(f, "COLUMN") for f in columns]:
            pivot_field(fields, wanted_field).Orientation = enum("com.sun.star.sheet.DataPilotFieldOrientation",
                                                                 orientation)
        formats = []
        for value in values:
            spec = value if isinstance(value, dict) else {"field": value}
            field = pivot_field(fields, spec.get("field", ""))
            function = pivot_function(spec.get("func"))
            field.Orientation = enum("com.sun.star.sheet.DataPilotFieldOrientation", "DATA")
            field.Function = enum("com.sun.star.sheet.GeneralFunction", function)
            caption = spec.get("caption")
            if isinstance(caption, str) and caption.strip() and not same_text(caption.strip(), field.getName()):
                # A field of the descriptor has no LayoutName; a data field of the built table takes its
                # caption as its name. The fields are still looked up by their source names until then.
                renamed.append((len(captions), caption))
                captions.append(caption)
            else:
                captions.append("%s - %s" % (PIVOT_LABELS[function], field.getName()))
            if isinstance(spec.get("format"), str) and spec["format"]:
                formats.append(spec["format"])
        tables.insertNewByName(table_name, target.getCellRangeByName("A3").getCellAddress(), descriptor_)
        table = tables.getByName(table_name)
        data_fields = table.getDataFields()
        for index, caption in renamed:
            data_fields.getByIndex(index).setName(caption)
        for code in formats:
            result_area = table.getOutputRangeByType(constant("com.sun.star.sheet.DataPilotOutputRangeType.RESULT"))
            set_number_format(model, target.getCellRangeByPosition(result_area.StartColumn, result_area.StartRow,
                                                                   result_area.EndColumn, result_area.EndRow), code)
    except Exception as error:
        if is_disposed(error):
            raise office.gone()
        message = str(error) if isinstance(error, BridgeError) else uno_message(error)
        try:
            sheets.removeByName(target_name)
        except Exception:
            pass
        model.getCurrentController().setActiveSheet(sheet)
        raise BridgeError("Excel не построил сводную: %s. Проверь источник (шапка без пустых ячеек и данные под "
                          "ней) и имена полей" % message)
    output = table.getOutputRange()
    rows_count = output.EndRow - output.StartRow + 1
    columns_count = output.EndColumn - output.StartColumn + 1
    preview_area = target.getCellRangeByPosition(output.StartColumn, output.StartRow, output.EndColumn,
                                                 output.StartRow + min(rows_count, 60) - 1)
    model.getCurrentController().setActiveSheet(target)
    return {
        "book": name, "path": existing_path(model), "sheet": target_name, "pivot": table_name,
        "source": "%s!%s" % (sheet.getName(), address_text(address)), "range": address_text(output),
        "rows": rows_count, "columns": columns_count, "data_fields": captions,
        "preview": grid_rows(model, preview_area), "preview_truncated": rows_count > 60,
        "saved": not model.isModified(), "note": PIVOT_NOTE,
    }


POINT = 2540.0 / 72  # hundredths of a millimetre in a point


def op_chart(office, args):
    model, name, sheet = book_to_build_in(office, args, "диаграмму добавить нельзя")
    wanted = text_arg(args, "range")
    if not wanted:
        raise BridgeError("Нужен range с данными диаграммы: подписи категорий в первой колонке, ряды с заголовками "
                          "в первой строке")
    source = sheet.getCellRangeByName(wanted)
    chart_type = args.get("type") if isinstance(args.get("type"), str) else ""
    if chart_type.lower() not in CHART_TYPES:
        raise BridgeError("Тип диаграммы «%s» неизвестен: column, column_stacked, bar, bar_stacked, line, "
                          "line_markers, pie, doughnut, area, scatter" % chart_type)
    diagram, horizontal, stacked, symbols = CHART_TYPES[chart_type.lower()]
    target_text = text_arg(args, "target_sheet")
    target = sheet
    if target_text:
        sheets = model.getSheets()
        target = None
        for index in range(sheets.getCount()):
            if same_text(sheets.getByIndex(index).getName(), target_text):
                target = sheets.getByIndex(index)
        if target is None:
            new_name = unique_sheet_name(model, target_text)
            sheets.insertNewByName(new_name, sheets.getCount())
            target = sheets.getByName(new_name)
    width = float(given(args, "width") or 480)
    height = float(given(args, "height") or 300)
    if same_text(target.getName(), sheet.getName()):
        left = (source.Position.X + source.Size.Width) / POINT + 20
        top = source.Position.Y / POINT
    else:
        left, top = 20.0, 20.0
    rectangle = uno.createUnoStruct("com.sun.star.awt.Rectangle")
    rectangle.X, rectangle.Y = int(left * POINT), int(top * POINT)
    rectangle.Width, rectangle.Height = int(width * POINT), int(height * POINT)
    charts = target.getCharts()
    chart_name = text_arg(args, "name")
    if not chart_name or charts.hasByName(chart_name):
        number = charts.getCount() + 1
        while charts.hasByName("Диаграмма %d" % number):
            number += 1
        chart_name = chart_name if chart_name and not charts.hasByName(chart_name) else "Диаграмма %d" % number
    charts.addNewByName(chart_name, rectangle, (source.getRangeAddress(),), True, True)
    chart = charts.getByName(chart_name).getEmbeddedObject()
    chart.setDiagram(chart.createInstance("com.sun.star.chart." + diagram))
    chart_diagram = chart.getDiagram()
    try:
        if diagram == "BarDiagram":
            chart_diagram.Vertical = horizontal
        if stacked:
            chart_diagram.Stacked = True
        if diagram == "LineDiagram" and not symbols:
            chart_diagram.SymbolType = constant("com.sun.star.chart.ChartSymbolType.NONE")
        if diagram == "XYDiagram":
            chart_diagram.Lines = False
    except Exception:
        pass
    series_in_rows = text_arg(args, "series_in").lower() == "rows"
    chart_diagram.DataRowSource = enum("com.sun.star.chart.ChartDataRowSource",
                                       "ROWS" if series_in_rows else "COLUMNS")
    title = text_arg(args, "title")
    if title:
        chart.HasMainTitle = True
        chart.getTitle().String = title
    if args.get("legend") is False:
        chart.HasLegend = False
    if args.get("data_labels") is True:
        try:
            chart_diagram.DataCaption = constant("com.sun.star.chart.ChartDataCaption.VALUE")
        except Exception:
            pass
    series = 0
    try:
        for system in chart.getFirstDiagram().getCoordinateSystems():
            for kind in system.getChartTypes():
                series += len(kind.getDataSeries())
    except Exception:
        series = 0
    shown_title = None
    try:
        if chart.HasMainTitle:
            shown_title = chart.getTitle().String or None
    except Exception:
        pass
    return {
        "book": name, "path": existing_path(model), "sheet": target.getName(), "chart": chart_name,
        "type": chart_type or "column", "title": shown_title,
        "source": "%s!%s" % (sheet.getName(), address_text(source.getRangeAddress())), "series": series,
        "position": {"left": round(left, 1), "top": round(top, 1), "width": width, "height": height},
        "saved": not model.isModified(), "note": CHART_NOTE,
    }


# ---- conversion in a document of its own ---------------------------------------------------------------

CONVERT_FILTERS = {
    "word": {"pdf": "writer_pdf_Export", "docx": "MS Word 2007 XML", "doc": "MS Word 97", "rtf": "Rich Text Format",
             "odt": "writer8", "txt": "Text (encoded)", "html": "HTML (StarWriter)"},
    "excel": {"pdf": "calc_pdf_Export", "xlsx": "Calc MS Excel 2007 XML", "xls": "MS Excel 97",
              "csv": "Text - txt - csv (StarCalc)", "ods": "calc8"},
    "powerpoint": {"pdf": "impress_pdf_Export", "pptx": "Impress MS PowerPoint 2007 XML", "odp": "impress8"},
}
CONVERT_REFUSALS = {"excel": "Excel не сохраняет в формат «%s»: pdf, xlsx, xls, csv, ods",
                    "word": "Word не сохраняет в формат «%s»: pdf, docx, doc, rtf, odt, txt, html",
                    "powerpoint": "PowerPoint не сохраняет в формат «%s»: pdf, pptx, odp"}
CONVERT_SERVICES = {"word": "com.sun.star.text.TextDocument", "excel": "com.sun.star.sheet.SpreadsheetDocument",
                    "powerpoint": "com.sun.star.presentation.PresentationDocument"}


def linked_content(model):
    """Whether the document shows something it takes from outside itself: a linked picture, a section
    linked to a file, a sheet or area linked to another book. This LibreOffice sees all of the user's files,
    so such a document is converted in the sandbox, which shows only the document's own folder."""
    def linked_graphic(shape):
        try:
            graphic = shape.Graphic
        except Exception:
            return False
        return graphic is not None and bool(getattr(graphic, "Linked", False) or getattr(graphic, "OriginURL", ""))

    def shapes_of(page):
        return (page.getByIndex(index) for index in range(page.getCount()))

    try:
        pages = []
        if hasattr(model, "getDrawPages"):
            draw_pages = model.getDrawPages()
            pages = [draw_pages.getByIndex(index) for index in range(draw_pages.getCount())]
        elif hasattr(model, "getDrawPage"):
            pages = [model.getDrawPage()]
        if hasattr(model, "getSheets"):
            sheets = model.getSheets()
            pages += [sheets.getByIndex(index).getDrawPage() for index in range(sheets.getCount())]
            for links in ("SheetLinks", "AreaLinks", "DDELinks"):
                container = getattr(model, links, None)
                if container is not None and container.getCount() > 0:
                    return True
        if any(linked_graphic(shape) for page in pages for shape in shapes_of(page)):
            return True
        if hasattr(model, "getGraphicObjects"):
            graphics = model.getGraphicObjects()
            if any(linked_graphic(graphics.getByName(name)) for name in graphics.getElementNames()):
                return True
        if hasattr(model, "getTextSections"):
            sections = model.getTextSections()
            for name in sections.getElementNames():
                link = getattr(sections.getByName(name), "FileLink", None)
                if link is not None and getattr(link, "FileURL", ""):
                    return True
    except Exception:
        return True  # what cannot be looked through is taken as linked: the sandbox converts it
    return False


def op_convert(office, args):
    path = args.get("path") if isinstance(args.get("path"), str) else ""
    output = args.get("output") if isinstance(args.get("output"), str) else ""
    target = (args.get("to") or "").lower().lstrip(".") if isinstance(args.get("to"), str) else ""
    app = (args.get("app") or "").lower() if isinstance(args.get("app"), str) else ""
    if not os.path.exists(path):
        raise BridgeError("Файл не найден: " + path, "not_found")
    if not output:
        raise BridgeError("Нужен output", "bad_arguments")
    if app not in CONVERT_FILTERS:
        raise BridgeError("Программа «%s» неизвестна: excel, word, powerpoint" % app)
    if target not in CONVERT_FILTERS[app]:
        raise BridgeError(CONVERT_REFUSALS[app] % target)
    source_extension = os.path.splitext(path)[1].lower()
    import_filter = "HTML (StarWriter)" if app == "word" and source_extension in (".html", ".htm") else None
    # A document of its own, read-only and hidden: never one the agent is working in.
    model = office.load(path, read_only=True, filter_name=import_filter)
    try:
        if not model.supportsService(CONVERT_SERVICES[app]):
            raise BridgeError("Файл %s не открылся как документ %s" % (path, app))
        if linked_content(model):
            raise BridgeError("документ берёт картинки или части из других файлов: переводится в песочнице")
        options = None
        if target == "csv":
            options = csv_options(1)
        elif target == "txt":
            options = "UTF8"
        written = store_copy(model, output, CONVERT_FILTERS[app][target], options)
    except Exception as error:
        if is_disposed(error):
            raise office.gone()
        raise
    finally:
        close_quietly(model)
    if not os.path.isfile(written):
        raise BridgeError("Программа отработала, но файл %s не появился" % output)
    return {"converted": output, "from": path, "to": target, "app": app, "size": os.path.getsize(written)}


# ---- the protocol --------------------------------------------------------------------------------------


def op_ping(office, args):
    return {"pong": True, "pid": os.getpid(), "python": sys.version.split()[0]}


OPERATIONS = {
    "ping": op_ping,
    "excel.books": op_books, "excel.resolve": op_resolve, "excel.read": op_read, "excel.apply": op_apply,
    "excel.pivot": op_pivot, "excel.chart": op_chart, "excel.save": op_save, "excel.close": op_close,
    "excel.copy": op_copy, "excel.print": op_print,
    "word.docs": op_word_docs, "word.resolve": op_word_resolve, "word.read": op_word_read, "word.edit": op_word_edit,
    "word.compare": op_word_compare, "word.save": op_word_save, "word.close": op_word_close,
    "word.copy": op_word_copy, "word.print": op_word_print, "word.placed": op_word_placed, "excel.placed": op_placed,
    "office.convert": op_convert,
}


# The hidden folder name the core gave this request for store_copy, when it gave a proper one, and the
# file store_copy left there for the core to put in place.
STAGING_NAME = [None]
STAGED = [None]


def dispatch(office, op, args):
    name = args.get("staging_name") if isinstance(args, dict) else None
    STAGING_NAME[0] = name if isinstance(name, str) and re.fullmatch(r"\.nivora-save-[0-9a-f]{16}", name) else None
    STAGED[0] = None
    handler = OPERATIONS.get(op.lower()) if isinstance(op, str) else None
    if handler is None:
        raise BridgeError("Операция моста «%s» неизвестна" % (op if isinstance(op, str) else ""))
    if handler is not op_ping and office.running() and office.proc.poll() is not None:
        raise office.gone()
    data = handler(office, args if isinstance(args, dict) else {})
    if STAGED[0] and isinstance(data, dict):
        data["staged"] = STAGED[0]
    return data


def main(argv):
    soffice, workdir = None, None
    for index, item in enumerate(argv):
        if item == "--soffice" and index + 1 < len(argv):
            soffice = argv[index + 1]
        elif item == "--workdir" and index + 1 < len(argv):
            workdir = argv[index + 1]
    # Replies own the standard output; anything else that writes to it (LibreOffice included) gets /dev/null.
    replies = os.fdopen(os.dup(1), "wb", buffering=0)
    quiet = os.open(os.devnull, os.O_RDWR)
    os.dup2(quiet, 1)
    sys.stdout = sys.stderr
    office = Office(soffice or "soffice", workdir or os.getcwd())
    office.launch()

    def reply(message):
        replies.write((json.dumps(message, ensure_ascii=False, separators=(",", ":")) + "\n").encode("utf-8"))

    for raw in sys.stdin.buffer:
        try:
            line = raw.decode("utf-8")
        except UnicodeDecodeError:
            line = None
        if line is not None and not line.strip():
            continue
        try:
            request = json.loads(line) if line is not None else None
        except ValueError:
            request = None
        if not isinstance(request, dict):
            reply({"id": None, "ok": False, "error": NOT_JSON})
            continue
        started = time.monotonic()
        request_id = request.get("id")
        try:
            data = dispatch(office, request.get("op"), request.get("args"))
            reply({"id": request_id, "ok": True, "data": data, "ms": int((time.monotonic() - started) * 1000)})
        except Exception as error:  # every failure is a reply; the loop goes on
            if is_disposed(error) and not isinstance(error, BridgeError):
                error = office.gone()
            message = str(error) if isinstance(error, BridgeError) else uno_message(error)
            failed = {"id": request_id, "ok": False, "error": message, "hresult": NO_CODE,
                      "ms": int((time.monotonic() - started) * 1000)}
            if getattr(error, "code", None):
                failed["code"] = error.code
            reply(failed)
    # The input closed: the core is done with this bridge (or has ended). The work folder is this child's.
    try:
        office.stop()
    finally:
        if workdir and os.path.basename(os.path.normpath(workdir)).startswith("nivora-office-"):
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
