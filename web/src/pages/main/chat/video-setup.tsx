// The progress of the video component's installation, under the card of the task that runs it: the
// core sends `video://setup-progress` {taskId, callId, stage, received, total} while video_setup works.
import { useEffect, useState } from "react";
import { Text } from "@mantine/core";
import { listen } from "../../../lib/ipc";
import { useDictionary } from "../../common/use-dictionary";

export const VIDEO_SETUP_PROGRESS = "video://setup-progress";

export interface VideoSetupProgress {
  taskId: string | null;
  stage: "download" | "unpack" | "packages" | "browser";
  received: number;
  total: number | null;
}

const megabytes = (bytes: number) => (bytes / 1_048_576).toFixed(1);

/** The latest step of this task's installation, or null before any (and after the task ends). */
export function useVideoSetupProgress(taskId: string, active: boolean): VideoSetupProgress | null {
  const [progress, setProgress] = useState<VideoSetupProgress | null>(null);
  useEffect(() => {
    if (!active) {
      setProgress(null);
      return undefined;
    }
    return listen(VIDEO_SETUP_PROGRESS, (payload) => {
      const event = payload as VideoSetupProgress;
      if (event?.taskId === taskId) setProgress(event);
    });
  }, [taskId, active]);
  return progress;
}

export function VideoSetupLine({ progress }: { progress: VideoSetupProgress }) {
  const texts = useDictionary().chat.execution.videoSetup;
  const line =
    progress.stage === "download"
      ? texts.download(megabytes(progress.received), progress.total === null ? null : megabytes(progress.total))
      : texts[progress.stage];
  return (
    <Text size="xs" c="dimmed" className="video-setup-progress">
      {line}
    </Text>
  );
}
