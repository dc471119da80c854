import { createApp, watchEffect } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { createAppRouter } from './router'
import { dismissSplash } from './splash'
import { installIdleMotion } from './lib/motion'
import { installPresence } from './lib/presence'
import { appInfo, isDesktopShell, viewReady } from './native'
import { useConnectionStore } from './stores/connection'
import { useSettingsStore } from './stores/settings'
import { loadSavedView, restoreView, viewHooks } from './stores/view-state'
import { i18n, resolveLanguage, setLanguage, setShellLanguage } from './i18n'
import './styles/main.css'

const app = createApp(App)
app.use(createPinia())
const router = createAppRouter()
app.use(router)
app.use(i18n)
const saved = loadSavedView()
const settings = useSettingsStore()
// The settings file names the mode last used and the engine settings; read it while the first screen loads.
const settingsRead = settings.load()
// The shell's reading of the locale; a shell that names none leaves the web view's.
const localeRead = isDesktopShell()
  ? appInfo().then((info) => setShellLanguage(info.locale), () => {})
  : Promise.resolve()
// A language chosen in Settings wins over the system's, and applies the moment it changes.
watchEffect(() => setLanguage(resolveLanguage(settings.app.language)))

// Mount only after the first screen's code has loaded, so the splash covers that too.
// A page loaded after the shell ended its predecessor puts that one's view back first.
router.isReady().then(async () => {
  await Promise.all([settingsRead, localeRead])
  const restored = await restoreView(router, saved)
  if (!restored) await useConnectionStore().startUp()
  app.mount('#app')
  dismissSplash(document, { atOnce: restored })
  installIdleMotion()
  installPresence(viewHooks(router))
  if (isDesktopShell()) void viewReady().catch(() => {})
})
