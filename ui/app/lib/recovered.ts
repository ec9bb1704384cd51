// The start page as the window loads it again after the page's own process has ended (it crashed
// or was killed): marked by this query key, so that the front end tells the user what happened.
// The back end was not touched: a run that was executing goes on, and its run page shows it.

export const RECOVERED_QUERY = 'recovered'

export const RECOVERED_TEXT = {
  title: 'The page stopped and was loaded again',
  detail: 'Work that was under way goes on; its run page shows its progress.',
} as const
