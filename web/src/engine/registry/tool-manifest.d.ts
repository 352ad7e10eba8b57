// The tool manifest generated from the core's tool registry (see toolManifest in vite.config.ts).
declare module "virtual:nivora-tool-manifest" {
  const manifest: {
    platform: string;
    codes: string[];
    tools: Record<
      string,
      {
        result: string;
        artifact?: string;
        paths: { key: string; use: "read" | "write" }[];
        yields_to?: string;
        offered?: boolean;
        variants?: Record<string, { result: string; paths: { key: string; use: "read" | "write" }[] }>;
      }
    >;
  };
  export default manifest;
}
