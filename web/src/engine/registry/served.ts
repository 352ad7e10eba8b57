// What runs on this platform: the tools the core serves (the tool manifest the build generates from the
// core's tool registry) and the one list of the engine's tools that no handler serves here.
import manifest from "virtual:nivora-tool-manifest";
import withoutHandler from "../../../../config/tools-without-handler.json";

export type PathUse = "read" | "write";
/** A path argument: "name" (a text), "name[]" (a list of texts) or "name[].member" (a text in each object of a list). */
export interface PathArgument {
  key: string;
  use: PathUse;
}

export const TOOL_MANIFEST = manifest;

/** The system the core runs on ("linux"), known before the core is asked. */
export const BUILD_PLATFORM: string = manifest.platform;

/** The tools listed without a handler in config/tools-without-handler.json. */
export const TOOLS_WITHOUT_HANDLER: ReadonlySet<string> = new Set([...withoutHandler.core, ...withoutHandler.page]);

/** The tools the core serves but this build cannot do the work of (the manifest's `offered: false`). */
export const TOOLS_NOT_OFFERED: ReadonlySet<string> = new Set(
  Object.entries(manifest.tools)
    .filter(([, tool]) => tool.offered === false)
    .map(([name]) => name),
);

/** Whether a tool of the engine's vocabulary can run here; one without a handler, or not offered by this build, is never offered nor run. */
export const hasHandlerHere = (name: string): boolean => !TOOLS_WITHOUT_HANDLER.has(name) && !TOOLS_NOT_OFFERED.has(name);

/** The path arguments the core's registry declares for a tool it serves; none for another tool. */
export const corePathArguments = (name: string): readonly PathArgument[] | undefined => manifest.tools[name]?.paths;
