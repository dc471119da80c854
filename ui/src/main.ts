import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { createAppRouter } from './router'
import { dismissSplash } from './splash'
import { installIdleMotion } from './lib/motion'
import { installPresence, loadSavedView, restoreView } from './lib/presence'
import { isDesktopShell, viewReady } from './native'
import { useConnectionStore } from './stores/connection'
import { useSettingsStore } from './stores/settings'
import './styles/main.css'

const app = createApp(App)
app.use(createPinia())
const router = createAppRouter()
app.use(router)
const saved = loadSavedView()
// The settings file names the mode last used and the engine settings; read it while the first screen loads.
const settingsRead = useSettingsStore().load()

// Mount only after the first screen's code has loaded, so the splash covers that too.
// A page loaded after the shell ended its predecessor puts that one's view back first.
router.isReady().then(async () => {
  await settingsRead
  const restored = await restoreView(router, saved)
  if (!restored) await useConnectionStore().startUp()
  app.mount('#app')
  dismissSplash(document, { atOnce: restored })
  installIdleMotion()
  installPresence(router)
  if (isDesktopShell()) void viewReady().catch(() => {})
})
