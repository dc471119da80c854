import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { createAppRouter } from './router'
import { dismissSplash } from './splash'
import { installIdleMotion } from './lib/motion'
import { installPresence, loadSavedView, restoreView } from './lib/presence'
import { isDesktopShell, viewReady } from './native'
import './styles/main.css'

const app = createApp(App)
app.use(createPinia())
const router = createAppRouter()
app.use(router)
const saved = loadSavedView()

// Mount only after the first screen's code has loaded, so the splash covers that too.
// A page loaded after the shell ended its predecessor puts that one's view back first.
router.isReady().then(async () => {
  const restored = await restoreView(router, saved)
  app.mount('#app')
  dismissSplash(document, { atOnce: restored })
  installIdleMotion()
  installPresence(router)
  if (isDesktopShell()) void viewReady().catch(() => {})
})
