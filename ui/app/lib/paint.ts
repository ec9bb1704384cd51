// Waiting for the page's next frame to be drawn.

/**
 * Resolves once the page has drawn its next frame: in the first task after that frame's animation
 * callbacks. A load awaits it after it has set its loading state and before it sends a command
 * whose reply takes a while, so that the state is on the screen before the host is busy with the
 * command (the window's host runs many commands on the thread that also puts frames on the screen).
 * Where the page draws no frames (hidden, or no animation callbacks at all) it resolves after a
 * task, so that nothing waits for a frame that never comes.
 */
export function afterNextPaint(): Promise<void> {
  return new Promise((resolve) => {
    if (typeof requestAnimationFrame !== 'function' || document.visibilityState === 'hidden') {
      setTimeout(resolve, 0)
      return
    }
    requestAnimationFrame(() => setTimeout(resolve, 0))
  })
}
